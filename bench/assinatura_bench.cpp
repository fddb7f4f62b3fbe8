// The A1 signer's Sign beside OpenSSL signing with the same key: RSA-2048
// PKCS #1 v1.5 (goal: parity), deterministic ECDSA P-256 beside OpenSSL's
// randomised ECDSA (goal: within 1.1x), Ed25519ph beside plain Ed25519 over a
// 64-byte message. OpenSSL gets its best case: the context is prepared once
// and only the signature is timed; the A1 figure includes everything a
// request pays (its own context, the nonce derivation, the key checks).
// BM_A1_Custo_* time every key an A1 certificate may hold: they draw the line
// of signer::Execucao::Imediata (what signs on an I/O thread).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "comum/certificados.hpp"
#include "signer/a1.hpp"

namespace {

using namespace orvalis;
using teste::TipoChave;

struct Par {
  teste::Chave chave;
  std::shared_ptr<signer::Signer> assinador;
};

// One key and A1 signer per kind (RSA of the given size when the kind is
// RSA2048 and `bitsRSA` is not 0), made on first use.
Par& par(TipoChave t, int bitsRSA = 0) {
  static std::map<std::pair<TipoChave, int>, Par> pares;
  Par& p = pares[{t, bitsRSA}];
  if (!p.chave) {
    p.chave = bitsRSA != 0
                  ? teste::Chave(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t(bitsRSA)))
                  : teste::gerarChave(t);
    const auto x = teste::gerarCertificado(p.chave.get());
    auto certificado = certutil::Certificado::deX509(x.get());
    EVP_PKEY_up_ref(p.chave.get());
    signer::identidadeA1 id(*certificado, signer::ChavePrivada(p.chave.get()));
    p.assinador = *id.Signer();
  }
  return p;
}

void assinarA1(benchmark::State& state, TipoChave t, signer::Hash h, int bitsRSA = 0) {
  Par& p = par(t, bitsRSA);
  const std::vector<std::uint8_t> digest(signer::tamanho(h), 0x5a);
  signer::OpcoesAssinatura o;
  o.hash = h;
  for (auto _ : state) {
    auto s = p.assinador->Sign(digest, o);
    if (!s) state.SkipWithError(s.error().mensagem().c_str());
    benchmark::DoNotOptimize(s);
  }
}

struct LiberarCtx {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// EVP_PKEY_sign over a SHA-256 digest with a context prepared once.
void assinarOpenSSL(benchmark::State& state, TipoChave t) {
  Par& p = par(t);
  std::unique_ptr<EVP_PKEY_CTX, LiberarCtx> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, p.chave.get(), nullptr));
  EVP_PKEY_sign_init(ctx.get());
  if (t == TipoChave::RSA2048) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  const std::vector<std::uint8_t> digest(32, 0x5a);
  std::vector<std::uint8_t> sig(EVP_PKEY_get_size(p.chave.get()));
  for (auto _ : state) {
    std::size_t n = sig.size();
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()) != 1)
      state.SkipWithError("EVP_PKEY_sign");
    benchmark::DoNotOptimize(sig.data());
  }
}

void BM_A1_RSA2048_PKCS1(benchmark::State& s) {
  assinarA1(s, TipoChave::RSA2048, signer::Hash::SHA256);
}
void BM_OpenSSL_RSA2048_PKCS1(benchmark::State& s) { assinarOpenSSL(s, TipoChave::RSA2048); }
void BM_A1_ECDSA_P256_Deterministico(benchmark::State& s) {
  assinarA1(s, TipoChave::P256, signer::Hash::SHA256);
}
void BM_OpenSSL_ECDSA_P256_Aleatorio(benchmark::State& s) { assinarOpenSSL(s, TipoChave::P256); }
void BM_A1_Ed25519ph(benchmark::State& s) {
  assinarA1(s, TipoChave::Ed25519, signer::Hash::SHA512);
}

// Plain Ed25519 (no prehash) of a 64-byte message, the size of the prehash.
void BM_OpenSSL_Ed25519(benchmark::State& state) {
  Par& p = par(TipoChave::Ed25519);
  const std::vector<std::uint8_t> mensagem(64, 0x5a);
  std::vector<std::uint8_t> sig(64);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t n = sig.size();
    if (EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, p.chave.get(), nullptr) !=
            1 ||
        EVP_DigestSign(ctx, sig.data(), &n, mensagem.data(), mensagem.size()) != 1)
      state.SkipWithError("EVP_DigestSign");
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig.data());
  }
}

void BM_A1_Custo_RSA2048(benchmark::State& s) {
  assinarA1(s, TipoChave::RSA2048, signer::Hash::SHA256, 2048);
}
void BM_A1_Custo_RSA3072(benchmark::State& s) {
  assinarA1(s, TipoChave::RSA2048, signer::Hash::SHA256, 3072);
}
void BM_A1_Custo_RSA4096(benchmark::State& s) {
  assinarA1(s, TipoChave::RSA2048, signer::Hash::SHA256, 4096);
}
void BM_A1_Custo_P256(benchmark::State& s) { assinarA1(s, TipoChave::P256, signer::Hash::SHA256); }
void BM_A1_Custo_P384(benchmark::State& s) { assinarA1(s, TipoChave::P384, signer::Hash::SHA384); }
void BM_A1_Custo_P521(benchmark::State& s) { assinarA1(s, TipoChave::P521, signer::Hash::SHA512); }
void BM_A1_Custo_Ed25519(benchmark::State& s) {
  assinarA1(s, TipoChave::Ed25519, signer::Hash::SHA512);
}

BENCHMARK(BM_A1_RSA2048_PKCS1);
BENCHMARK(BM_OpenSSL_RSA2048_PKCS1);
BENCHMARK(BM_A1_ECDSA_P256_Deterministico);
BENCHMARK(BM_OpenSSL_ECDSA_P256_Aleatorio);
BENCHMARK(BM_A1_Ed25519ph);
BENCHMARK(BM_OpenSSL_Ed25519);
BENCHMARK(BM_A1_Custo_RSA2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_A1_Custo_RSA3072)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_A1_Custo_RSA4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_A1_Custo_P256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_A1_Custo_P384)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_A1_Custo_P521)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_A1_Custo_Ed25519)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
