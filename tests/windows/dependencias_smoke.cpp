// The cross-built Windows dependencies (scripts/windows-deps.sh), linked statically into one
// executable and run under Wine: each library works, not just links. OpenSSL hashes, signs and
// finds the legacy provider built in (the PFX files protected with RC2 or 3DES need it); libsodium
// hashes and does the Ed25519 point arithmetic the agent builds on; libcurl uses Schannel and,
// when ORVALIS_SMOKE_URL names a local TLS server, completes a request through it when the
// server is verified against ORVALIS_SMOKE_CA and refuses it against ORVALIS_SMOKE_OUTRA_CA.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string hex(const unsigned char* dados, std::size_t n) {
  static constexpr char kDigitos[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigitos[dados[i] >> 4];
    s += kDigitos[dados[i] & 0xf];
  }
  return s;
}

struct LiberaPkey {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct LiberaMdCtx {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, LiberaPkey>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, LiberaMdCtx>;

std::string sha256(std::string_view texto) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(texto.data(), texto.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  return hex(md, n);
}

bool verificar(EVP_PKEY* chave, std::string_view mensagem, const std::vector<unsigned char>& sig) {
  MdCtx ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, chave) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(mensagem.data()),
                          mensagem.size()) == 1;
}

TEST(OpenSSL, Sha256DeAbcEmVariasThreads) {
  std::printf("%s\n", OpenSSL_version(OPENSSL_VERSION));
  // FIPS 180-2's first example; from two threads at once, so the posix-flavour runtime and
  // OpenSSL's own locking are exercised together.
  constexpr std::string_view kEsperado =
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::array<std::string, 2> resultados;
  {
    std::array<std::jthread, 2> threads;
    for (std::size_t i = 0; i < threads.size(); ++i) {
      threads[i] = std::jthread([&resultados, i] { resultados[i] = sha256("abc"); });
    }
  }
  for (const auto& r : resultados) EXPECT_EQ(r, kEsperado);
}

TEST(OpenSSL, EcdsaP256AssinaEVerifica) {
  Pkey chave(EVP_EC_gen("P-256"));
  ASSERT_NE(chave, nullptr);

  constexpr std::string_view kMensagem = "documento a assinar";
  MdCtx ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, chave.get()), 1);
  std::size_t n = 0;
  ASSERT_EQ(
      EVP_DigestSign(ctx.get(), nullptr, &n,
                     reinterpret_cast<const unsigned char*>(kMensagem.data()), kMensagem.size()),
      1);
  std::vector<unsigned char> sig(n);
  ASSERT_EQ(
      EVP_DigestSign(ctx.get(), sig.data(), &n,
                     reinterpret_cast<const unsigned char*>(kMensagem.data()), kMensagem.size()),
      1);
  sig.resize(n);

  EXPECT_TRUE(verificar(chave.get(), kMensagem, sig));
  EXPECT_FALSE(verificar(chave.get(), "documento alterado", sig));
}

TEST(OpenSSL, ProvedorLegadoEmbutido) {
  // Built with no-module: "legacy" must come from libcrypto itself, there is no DLL to find.
  OSSL_PROVIDER* legado = OSSL_PROVIDER_load(nullptr, "legacy");
  ASSERT_NE(legado, nullptr);
  OSSL_PROVIDER* padrao = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_NE(padrao, nullptr);
  for (const char* nome : {"RC2-40-CBC", "DES-EDE3-CBC"}) {
    EVP_CIPHER* cifra = EVP_CIPHER_fetch(nullptr, nome, nullptr);
    EXPECT_NE(cifra, nullptr) << nome;
    EVP_CIPHER_free(cifra);
  }
  OSSL_PROVIDER_unload(padrao);
  OSSL_PROVIDER_unload(legado);
}

TEST(Sodium, Blake2bDeAbc) {
  ASSERT_GE(sodium_init(), 0);
  std::printf("libsodium %s\n", sodium_version_string());
  // RFC 7693, appendix A: BLAKE2b-512("abc").
  unsigned char h[64];
  ASSERT_EQ(
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>("abc"), 3, nullptr, 0),
      0);
  EXPECT_EQ(hex(h, sizeof h),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Sodium, PontoEd25519DaSementeIgualAChavePublica) {
  ASSERT_GE(sodium_init(), 0);
  // RFC 8032, 7.1, TEST 1: the public key is the base point times the clamped half of
  // SHA-512(seed), computed here with the scalar and point operations.
  unsigned char semente[32];
  ASSERT_EQ(sodium_hex2bin(semente, sizeof semente,
                           "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", 64,
                           nullptr, nullptr, nullptr),
            0);
  unsigned char az[64];
  crypto_hash_sha512(az, semente, sizeof semente);
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
  unsigned char publica[32];
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(publica, az), 0);
  EXPECT_EQ(hex(publica, sizeof publica),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(Curl, UsaSchannelEHttps) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::printf("%s\n", curl_version());
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::strstr(info->ssl_version, "Schannel"), nullptr) << info->ssl_version;
  EXPECT_TRUE(info->features & CURL_VERSION_SSL);
  bool https = false;
  for (const char* const* p = info->protocols; *p; ++p) https |= std::strcmp(*p, "https") == 0;
  EXPECT_TRUE(https);
  curl_global_cleanup();
}

std::size_t acumular(char* dados, std::size_t tamanho, std::size_t n, void* destino) {
  static_cast<std::string*>(destino)->append(dados, tamanho * n);
  return tamanho * n;
}

TEST(Curl, HttpsPorSchannelVerificaOServidor) {
  const char* url = std::getenv("ORVALIS_SMOKE_URL");
  if (!url)
    GTEST_SKIP() << "ORVALIS_SMOKE_URL not set (tests/windows/dependencias_smoke.sh sets it)";
  struct Caso {
    const char* variavel_ca;
    CURLcode esperado;
  };
  const Caso casos[] = {
      {"ORVALIS_SMOKE_CA", CURLE_OK},
      {"ORVALIS_SMOKE_OUTRA_CA", CURLE_PEER_FAILED_VERIFICATION},
  };
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.variavel_ca);
    const char* ca = std::getenv(caso.variavel_ca);
    ASSERT_NE(ca, nullptr);
    CURL* c = curl_easy_init();
    ASSERT_NE(c, nullptr);
    std::string corpo;
    char erro[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    // The test CAs publish no revocation list.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, acumular);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &corpo);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, erro);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    const CURLcode r = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    std::printf("%s: %s%s%s\n", caso.variavel_ca, curl_easy_strerror(r), *erro ? ": " : "", erro);
    EXPECT_EQ(r, caso.esperado) << erro;
    if (caso.esperado == CURLE_OK) {
      EXPECT_EQ(status, 200);
      EXPECT_EQ(corpo, "ok\n");
    }
  }
  curl_global_cleanup();
}

}  // namespace
