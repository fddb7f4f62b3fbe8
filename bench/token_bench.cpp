// Signing on a SoftHSM2 token through the PKCS #11 back end of the
// certificate store (both calls of the two-call contract, as the A3 provider
// makes them) beside the bare C_SignInit + C_Sign loop on one logged-in
// session of the same module: the back end's own cost per signature. The
// token is made by tests/platform/certstore/token_teste.sh in a temporary folder.
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/codificacao.hpp"
#include "platform/certstore/pkcs11/certstore_pkcs11.hpp"

namespace {

using namespace orvalis::platform;
using orvalis::core::Bytes;

constexpr const char* kPin = "7391";

struct Token {
  std::string pasta;
  std::shared_ptr<certstore::Api> api;
  certstore::Chave rsa = 0, ec = 0;
  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE sessao = 0;
  CK_OBJECT_HANDLE objRsa = 0, objEc = 0;
  bool pronto = false;
};

certstore::Chave chaveDe(certstore::Api& api, const std::string& der) {
  const std::string procurado = [&] {
    std::FILE* f = std::fopen(der.c_str(), "rb");
    std::string s(8192, '\0');
    s.resize(std::fread(s.data(), 1, s.size(), f));
    std::fclose(f);
    return s;
  }();
  auto s = api.abrirStore("MY");
  certstore::Chave k = 0;
  for (auto c = api.proximo(*s, 0); c != 0; c = api.proximo(*s, c)) {
    const auto b = api.bytes(c);
    if (std::string(b.begin(), b.end()) == procurado) {
      auto r = api.adquirirChave(c, certstore::kAdquirirCompararChave);
      if (r) k = *r;
    }
  }
  api.fecharStore(*s);
  return k;
}

CK_OBJECT_HANDLE objeto(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, std::uint8_t id) {
  CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE modelo[] = {{CKA_CLASS, &classe, sizeof classe}, {CKA_ID, &id, 1}};
  CK_OBJECT_HANDLE o = 0;
  CK_ULONG n = 0;
  f->C_FindObjectsInit(s, modelo, 2);
  f->C_FindObjects(s, &o, 1, &n);
  f->C_FindObjectsFinal(s);
  return o;
}

void preparar(Token& t) {
  char modelo[] = "/tmp/orvalis-bench-token-XXXXXX";
  if (::mkdtemp(modelo) == nullptr) return;
  t.pasta = modelo;
  const std::string cmd = std::string("PIN_TOKEN=") + kPin + " bash " + ORVALIS_TOKEN_TESTE + " " +
                          t.pasta + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) return;
  ::setenv("SOFTHSM2_CONF", (t.pasta + "/softhsm2.conf").c_str(), 1);
  t.api = certstore::pkcs11([](const pin::Pedido&) -> orvalis::core::Resultado<pin::Pin> {
    pin::Pin p(16);
    for (const char* c = kPin; *c != '\0'; ++c) p.acrescentar(static_cast<std::uint8_t>(*c));
    return p;
  });
  t.rsa = chaveDe(*t.api, t.pasta + "/rsa.der");
  t.ec = chaveDe(*t.api, t.pasta + "/ec.der");
  // The reference: the same module, loaded apart, on a session of its own.
  t.f = p11_kit_module_load("/usr/lib/softhsm/libsofthsm2.so", 0);
  if (t.f == nullptr || p11_kit_module_initialize(t.f) != CKR_OK) return;
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  t.f->C_GetSlotList(CK_TRUE, slots, &n);
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO info{};
    if (t.f->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
        std::string_view(reinterpret_cast<char*>(info.label), 10) == "ORVALIS A3") {
      t.f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &t.sessao);
    }
  }
  // Already logged in by the back end's login: the state is the module's.
  (void)t.f->C_Login(t.sessao, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)),
                     4);
  t.objRsa = objeto(t.f, t.sessao, 1);
  t.objEc = objeto(t.f, t.sessao, 2);
  t.pronto = t.rsa != 0 && t.ec != 0 && t.objRsa != 0 && t.objEc != 0;
}

Token& token() {
  static Token* t = [] {
    auto* novo = new Token;
    preparar(*novo);
    std::atexit([] {
      Token& u = token();
      if (u.f != nullptr) {
        u.f->C_CloseSession(u.sessao);
        p11_kit_module_finalize(u.f);
        p11_kit_module_release(u.f);
      }
      u.api.reset();
      if (!u.pasta.empty()) std::filesystem::remove_all(u.pasta);
    });
    return novo;
  }();
  return *t;
}

void BackEnd(benchmark::State& state, bool ec) {
  Token& t = token();
  if (!t.pronto) {
    state.SkipWithError("no SoftHSM2 token (softhsm2, opensc)");
    return;
  }
  const Bytes digest(32, 0x5a);
  certstore::bcryptPkcs1PaddingInfo info{u"SHA256"};
  Bytes saida(256);
  for (auto _ : state) {
    const auto chave = ec ? t.ec : t.rsa;
    const void* padding = ec ? nullptr : &info;
    const std::uint32_t flags = ec ? 0 : certstore::kPaddingPkcs1;
    const auto tamanho = t.api->assinar(chave, padding, digest, {}, flags);
    const auto r =
        t.api->assinar(chave, padding, digest, std::span(saida).first(tamanho.escritos), flags);
    if (r.status != 0) state.SkipWithError("assinar falhou");
  }
}

void Referencia(benchmark::State& state, bool ec) {
  Token& t = token();
  if (!t.pronto) {
    state.SkipWithError("no SoftHSM2 token (softhsm2, opensc)");
    return;
  }
  // PKCS #1 signs the DigestInfo, as the back end does.
  Bytes dados = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  if (ec) dados.clear();
  dados.resize(dados.size() + 32, 0x5a);
  CK_MECHANISM m{ec ? CKM_ECDSA : CKM_RSA_PKCS, nullptr, 0};
  Bytes saida(256);
  for (auto _ : state) {
    CK_ULONG n = saida.size();
    if (t.f->C_SignInit(t.sessao, &m, ec ? t.objEc : t.objRsa) != CKR_OK ||
        t.f->C_Sign(t.sessao, dados.data(), dados.size(), saida.data(), &n) != CKR_OK) {
      state.SkipWithError("C_Sign falhou");
    }
  }
}

// What every A3 request pays besides the signature: the listing its lookup
// makes, and the key acquisition on a logged-in token.
void Listagem(benchmark::State& state) {
  Token& t = token();
  if (!t.pronto) {
    state.SkipWithError("no SoftHSM2 token (softhsm2, opensc)");
    return;
  }
  for (auto _ : state) {
    auto s = t.api->abrirStore("MY");
    for (auto c = t.api->proximo(*s, 0); c != 0; c = t.api->proximo(*s, c)) {
      benchmark::DoNotOptimize(t.api->bytes(c));
    }
    t.api->fecharStore(*s);
  }
}

void Aquisicao(benchmark::State& state, const char* nome) {
  Token& t = token();
  if (!t.pronto) {
    state.SkipWithError("no SoftHSM2 token (softhsm2, opensc)");
    return;
  }
  for (auto _ : state) {
    const auto k = chaveDe(*t.api, t.pasta + "/" + nome + ".der");
    if (k == 0) state.SkipWithError("adquirirChave falhou");
    t.api->liberarChave(k);
  }
}

BENCHMARK(Listagem)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Aquisicao, RSA2048, "rsa")->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Aquisicao, P256, "ec")->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BackEnd, RSA2048, false)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Referencia, RSA2048, false)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BackEnd, P256, true)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Referencia, P256, true)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
