// The PKCS #11 back end of the certificate store against a real module:
// SoftHSM2 tokens made by token_teste.sh, found through p11-kit's registry,
// with a scripted PIN source. Signatures are checked with OpenSSL against
// the certificates.
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "comum/pasta_temporaria.hpp"
#include "core/codificacao.hpp"
#include "core/dono.hpp"
#include "platform/certstore/pkcs11/certstore_pkcs11.hpp"
#include "signer/provedor_a3.hpp"

namespace orvalis::platform::certstore {
namespace {

using core::Bytes;
using teste::PastaTemporaria;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

const std::string kPin = "7391-ção";
const std::string kRotulo = "ORVALIS A3";
constexpr const char* kModulo = "/usr/lib/softhsm/libsofthsm2.so";

bool temFerramentas() {
  return std::filesystem::exists(kModulo) && std::system(
                                                 "command -v softhsm2-util pkcs11-tool "
                                                 "> /dev/null 2>&1") == 0;
}

std::string citar(const std::string& s) { return "'" + s + "'"; }

Bytes lerBytes(const std::string& caminho) {
  const std::string s = teste::lerTudo(caminho);
  return Bytes(s.begin(), s.end());
}

// What the scripted PIN source answers, in order; once the script runs out,
// the right PIN.
using Resposta = std::variant<std::string, pin::Falha>;

class PinsFalsos {
 public:
  FontePin fonte() {
    return [this](const pin::Pedido& p) -> core::Resultado<pin::Pin> {
      Resposta r = kPin;
      {
        std::lock_guard t(mu_);
        pedidos_.push_back(p);
        if (!roteiro_.empty()) {
          r = roteiro_.front();
          roteiro_.pop_front();
        }
      }
      if (auto* f = std::get_if<pin::Falha>(&r)) {
        return std::unexpected(
            core::Erro("o pinentry disse não", core::TipoErro::Geral, static_cast<int>(*f)));
      }
      const auto& texto = std::get<std::string>(r);
      pin::Pin pin(64);
      for (char c : texto) pin.acrescentar(static_cast<std::uint8_t>(c));
      return pin;
    };
  }
  void roteiro(std::initializer_list<Resposta> r) {
    std::lock_guard t(mu_);
    roteiro_.insert(roteiro_.end(), r);
  }
  std::vector<pin::Pedido> pedidos() {
    std::lock_guard t(mu_);
    return pedidos_;
  }

 private:
  std::mutex mu_;  // guards the members below
  std::deque<Resposta> roteiro_;
  std::vector<pin::Pedido> pedidos_;
};

// One token folder per test, copied from one made for the whole suite.
class CertStorePkcs11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!temFerramentas()) return;
    modelo_ = new PastaTemporaria();
    const std::string cmd = std::string("bash ") + ORVALIS_TOKEN_TESTE + " " +
                            citar(modelo_->caminho()) + " > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    delete modelo_;
    modelo_ = nullptr;
  }

  void SetUp() override {
    if (!temFerramentas()) GTEST_SKIP() << "softhsm2 or opensc (pkcs11-tool) not installed";
    ASSERT_NE(modelo_, nullptr);
    std::filesystem::copy(modelo_->caminho(), pasta_.caminho(),
                          std::filesystem::copy_options::recursive);
    teste::gravarTudo(pasta_ / "softhsm2.conf",
                      "directories.tokendir = " + (pasta_ / "tokens") +
                          "\nobjectstore.backend = file\nlog.level = ERROR\n");
    api_ = pkcs11(pins_.fonte());
  }

  Bytes der(const char* nome) { return lerBytes(pasta_ / (std::string(nome) + ".der")); }

  // The DER of every certificate the store lists.
  std::vector<Bytes> listar() {
    std::vector<Bytes> ders;
    auto s = api_->abrirStore("MY");
    EXPECT_TRUE(s.has_value());
    if (!s) return ders;
    for (Contexto c = api_->proximo(*s, 0); c != 0; c = api_->proximo(*s, c)) {
      const auto b = api_->bytes(c);
      ders.emplace_back(b.begin(), b.end());
    }
    EXPECT_TRUE(api_->fecharStore(*s));
    return ders;
  }

  // A context of its own for the certificate `nome`, or 0.
  Contexto contexto(const char* nome) {
    const Bytes procurado = der(nome);
    auto s = api_->abrirStore("MY");
    if (!s) return 0;
    Contexto achado = 0;
    for (Contexto c = api_->proximo(*s, 0); c != 0; c = api_->proximo(*s, c)) {
      const auto b = api_->bytes(c);
      if (std::ranges::equal(b, procurado)) {
        achado = api_->duplicar(c);
        api_->liberar(c);
        break;
      }
    }
    api_->fecharStore(*s);
    return achado;
  }

  core::Resultado<Chave> adquirir(const char* nome) {
    const Contexto c = contexto(nome);
    EXPECT_NE(c, 0u) << nome << " is not listed";
    auto k = api_->adquirirChave(c, kAdquirirSoNCrypt | kAdquirirCompararChave);
    api_->liberar(c);
    return k;
  }

  void apagarToken() {
    const std::string cmd = "SOFTHSM2_CONF=" + citar(pasta_ / "softhsm2.conf") +
                            " softhsm2-util --delete-token --token " + citar(kRotulo) +
                            " > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  static inline PastaTemporaria* modelo_ = nullptr;
  PastaTemporaria pasta_;
  teste::VariavelDeAmbiente conf_{"SOFTHSM2_CONF", pasta_ / "softhsm2.conf"};
  PinsFalsos pins_;
  std::shared_ptr<Api> api_;
};

// ---------------------------------------------------------------------------
// Signing and checking.

using PkeyDono = core::Dono<EVP_PKEY, EVP_PKEY_free>;
using CtxDono = core::Dono<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

PkeyDono publicaDe(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  PkeyDono k(x != nullptr ? X509_get_pubkey(x) : nullptr);
  X509_free(x);
  return k;
}

struct Hash {
  const char16_t* cng;
  const EVP_MD* (*md)();
};
const Hash kSha1{u"SHA1", EVP_sha1};
const Hash kSha256{u"SHA256", EVP_sha256};
const Hash kSha384{u"SHA384", EVP_sha384};
const Hash kSha512{u"SHA512", EVP_sha512};

Bytes resumo(const Hash& h, std::string_view mensagem) {
  Bytes d(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(mensagem.data(), mensagem.size(), d.data(), &n, h.md(), nullptr);
  d.resize(n);
  return d;
}

enum class Padding { Pkcs1, Pss, Ecdsa };

// NCryptSignHash's two calls, as the provider makes them.
RespostaAssinatura assinarDuasVezes(Api& api, Chave k, Padding p, const Hash& h,
                                    const Bytes& digest, Bytes& assinatura) {
  bcryptPkcs1PaddingInfo pkcs1{h.cng};
  bcryptPssPaddingInfo pss{h.cng, static_cast<std::uint32_t>(EVP_MD_get_size(h.md()))};
  const void* info = p == Padding::Pkcs1 ? static_cast<const void*>(&pkcs1)
                     : p == Padding::Pss ? static_cast<const void*>(&pss)
                                         : nullptr;
  const std::uint32_t flags = p == Padding::Pkcs1 ? kPaddingPkcs1
                              : p == Padding::Pss ? kPaddingPss
                                                  : 0;
  const RespostaAssinatura tamanho = api.assinar(k, info, digest, {}, flags);
  if (tamanho.status != 0) return tamanho;
  assinatura.assign(tamanho.escritos, 0);
  const RespostaAssinatura r = api.assinar(k, info, digest, assinatura, flags);
  if (r.status == 0) assinatura.resize(r.escritos);
  return r;
}

bool confere(const Bytes& cert, Padding p, const Hash& h, const Bytes& digest,
             const Bytes& assinatura) {
  const PkeyDono k = publicaDe(cert);
  Bytes sig = assinatura;
  if (p == Padding::Ecdsa) {
    // r‖s to the DER that OpenSSL verifies.
    const std::size_t metade = sig.size() / 2;
    ECDSA_SIG* e = ECDSA_SIG_new();
    ECDSA_SIG_set0(e, BN_bin2bn(sig.data(), static_cast<int>(metade), nullptr),
                   BN_bin2bn(sig.data() + metade, static_cast<int>(metade), nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(e, &der);
    sig.assign(der, der + n);
    OPENSSL_free(der);
    ECDSA_SIG_free(e);
  }
  const CtxDono ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  if (EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  if (p != Padding::Ecdsa) {
    EVP_PKEY_CTX_set_signature_md(ctx.get(), h.md());
    if (p == Padding::Pss) {
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), h.md());
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST);
    }
  }
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

std::string nome(const Hash& h) { return EVP_MD_get0_name(h.md()); }

// ---------------------------------------------------------------------------

TEST_F(CertStorePkcs11, ListaOsCertificadosDoUsuarioENaoOsDeAutoridades) {
  // Not the authority's own certificate on the token, nor any of the
  // system's trust store (p11-kit's trust module is loaded too).
  const std::vector<Bytes> esperados = {der("rsa"), der("ec"), der("semchave"), der("outroid"),
                                        der("trocada")};
  EXPECT_THAT(listar(), UnorderedElementsAreArray(esperados));
  // Listing asks for no PIN.
  EXPECT_TRUE(pins_.pedidos().empty());
  // Other store names hold nothing here.
  auto s = api_->abrirStore("ROOT");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(api_->proximo(*s, 0), 0u);
  EXPECT_TRUE(api_->fecharStore(*s));
  EXPECT_FALSE(api_->fecharStore(*s));
}

TEST_F(CertStorePkcs11, ContextosContadosSobrevivemAoStore) {
  auto s = api_->abrirStore("MY");
  ASSERT_TRUE(s.has_value());
  const Contexto primeiro = api_->proximo(*s, 0);
  ASSERT_NE(primeiro, 0u);
  const Bytes bytes(api_->bytes(primeiro).begin(), api_->bytes(primeiro).end());
  const Contexto dup = api_->duplicar(primeiro);
  ASSERT_NE(dup, 0u);
  // The walk releases the context it leaves; the duplicate keeps it.
  const Contexto segundo = api_->proximo(*s, primeiro);
  EXPECT_NE(segundo, 0u);
  EXPECT_TRUE(api_->liberar(segundo));
  EXPECT_TRUE(api_->fecharStore(*s));
  EXPECT_TRUE(std::ranges::equal(api_->bytes(dup), bytes));
  EXPECT_TRUE(api_->liberar(dup));
  EXPECT_FALSE(api_->liberar(dup));
  EXPECT_TRUE(api_->bytes(dup).empty());
  EXPECT_EQ(api_->duplicar(dup), 0u);
}

TEST_F(CertStorePkcs11, AssinaComCadaPaddingEHash) {
  struct Caso {
    const char* cert;
    Padding padding;
    const Hash* hash;
    std::uint32_t tamanho;
  };
  const Caso casos[] = {
      {"rsa", Padding::Pkcs1, &kSha1, 256},
      {"rsa", Padding::Pkcs1, &kSha256, 256},
      {"rsa", Padding::Pkcs1, &kSha384, 256},
      {"rsa", Padding::Pkcs1, &kSha512, 256},
      {"rsa", Padding::Pss, &kSha256, 256},
      {"rsa", Padding::Pss, &kSha384, 256},
      {"rsa", Padding::Pss, &kSha512, 256},
      {"ec", Padding::Ecdsa, &kSha256, 64},
      {"ec", Padding::Ecdsa, &kSha384, 64},
      {"ec", Padding::Ecdsa, &kSha512, 64},
      // Its key is stored under another id: found by the public key.
      {"outroid", Padding::Pkcs1, &kSha256, 256},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.cert) + " " + nome(*c.hash) + " " +
                 std::to_string(static_cast<int>(c.padding)));
    auto k = adquirir(c.cert);
    ASSERT_TRUE(k.has_value()) << k.error().mensagem();
    const Bytes digest = resumo(*c.hash, std::string("mensagem ") + c.cert);
    Bytes assinatura;
    const RespostaAssinatura r =
        assinarDuasVezes(*api_, *k, c.padding, *c.hash, digest, assinatura);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.escritos, c.tamanho);
    EXPECT_TRUE(confere(der(c.cert), c.padding, *c.hash, digest, assinatura));
    EXPECT_EQ(api_->liberarChave(*k), 0u);
    EXPECT_EQ(api_->liberarChave(*k), kHandleInvalido);
  }
  // One login for all of them.
  EXPECT_EQ(pins_.pedidos().size(), 1u);
}

TEST_F(CertStorePkcs11, RecusaParametrosComoONCrypt) {
  auto rsa = adquirir("rsa");
  auto ec = adquirir("ec");
  ASSERT_TRUE(rsa.has_value() && ec.has_value());
  const Bytes d32(32, 0x5A), d20(20, 0x5A);
  bcryptPkcs1PaddingInfo sha256{u"SHA256"}, md5{u"MD5"};
  bcryptPssPaddingInfo pss256{u"SHA256", 32};
  Bytes pequeno(255);
  struct Caso {
    const char* nome;
    Chave chave;
    const void* info;
    const Bytes* digest;
    std::span<std::uint8_t> saida;
    std::uint32_t flags;
    RespostaAssinatura esperado;
  };
  const Caso casos[] = {
      {"digest of another hash", *rsa, &sha256, &d20, {}, kPaddingPkcs1, {kParametro, 0}},
      {"unknown hash", *rsa, &md5, &d32, {}, kPaddingPkcs1, {kNaoSuportado, 0}},
      {"no record", *rsa, nullptr, &d32, {}, kPaddingPss, {kParametro, 0}},
      {"RSA without padding", *rsa, nullptr, &d32, {}, 0, {kParametro, 0}},
      {"unknown flag", *rsa, &sha256, &d32, {}, 0x40, {0x80090009, 0}},
      {"EC with padding", *ec, &pss256, &d32, {}, kPaddingPss, {kParametro, 0}},
      {"buffer too small", *rsa, &sha256, &d32, pequeno, kPaddingPkcs1, {kBufferPequeno, 256}},
      {"unknown key", 0xDEAD, &sha256, &d32, {}, kPaddingPkcs1, {kHandleInvalido, 0}},
  };
  for (const Caso& c : casos) {
    const RespostaAssinatura r = api_->assinar(c.chave, c.info, *c.digest, c.saida, c.flags);
    EXPECT_EQ(r.status, c.esperado.status) << c.nome;
    EXPECT_EQ(r.escritos, c.esperado.escritos) << c.nome;
  }
  // PKCS #1 with no hash named signs the bytes as given.
  bcryptPkcs1PaddingInfo cru{nullptr};
  Bytes assinatura(256);
  const RespostaAssinatura r = api_->assinar(*rsa, &cru, d20, assinatura, kPaddingPkcs1);
  ASSERT_EQ(r.status, 0u);
  const PkeyDono pub = publicaDe(der("rsa"));
  const CtxDono ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
  Bytes recuperado(256);
  std::size_t n = recuperado.size();
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), recuperado.data(), &n, assinatura.data(), 256), 1);
  recuperado.resize(n);
  EXPECT_EQ(recuperado, d20);
  api_->liberarChave(*rsa);
  api_->liberarChave(*ec);
}

TEST_F(CertStorePkcs11, PedeOPinUmaVezPorInsercaoComTokenETitular) {
  for (int i = 0; i < 3; ++i) {
    for (const char* c : {"rsa", "ec"}) {
      auto k = adquirir(c);
      ASSERT_TRUE(k.has_value()) << k.error().mensagem();
      api_->liberarChave(*k);
    }
  }
  const auto pedidos = pins_.pedidos();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_THAT(pedidos[0].descricao, HasSubstr("\"ORVALIS A3\""));
  EXPECT_THAT(pedidos[0].descricao, HasSubstr("FULANO DE TAL:12345678901"));
  EXPECT_EQ(pedidos[0].erro, "");
}

TEST_F(CertStorePkcs11, FalhasDoPedidoDePin) {
  struct Caso {
    Resposta resposta;
    Status status;
    std::string mensagem;
    std::string erroNoPedidoSeguinte;
  };
  const Caso casos[] = {
      {std::string("0000"), kPinIncorreto, "PIN incorreto", "PIN incorreto"},
      {pin::Falha::Cancelado, kPinCancelado, "pedido de PIN cancelado pelo usuário", ""},
      {pin::Falha::SemTela, kSemInterface, "o pinentry disse não", ""},
      {pin::Falha::SemPrograma, kSemInterface, "o pinentry disse não", ""},
      {pin::Falha::Protocolo, kFalhaInterna, "o pinentry disse não", ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.mensagem);
    api_ = pkcs11(pins_.fonte());  // a new store: the token's login is gone with the old one
    const std::size_t antes = pins_.pedidos().size();
    pins_.roteiro({c.resposta});
    auto k = adquirir("ec");
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(static_cast<Status>(k.error().codigo()), c.status);
    EXPECT_EQ(k.error().mensagem(), c.mensagem);
    // Never retried on its own; the next acquisition asks again.
    EXPECT_EQ(pins_.pedidos().size(), antes + 1);
    auto outra = adquirir("ec");
    ASSERT_TRUE(outra.has_value()) << outra.error().mensagem();
    ASSERT_EQ(pins_.pedidos().size(), antes + 2);
    EXPECT_EQ(pins_.pedidos().back().erro, c.erroNoPedidoSeguinte);
    api_->liberarChave(*outra);
  }
}

TEST_F(CertStorePkcs11, ChaveAusenteOuDeOutroCertificado) {
  struct Caso {
    const char* cert;
    Status status;
    const char* mensagem;
  };
  const Caso casos[] = {
      {"semchave", kSemChave, "chave privada do certificado não encontrada no token"},
      {"trocada", kChaveDiferente, "a chave privada do token não corresponde ao certificado"},
  };
  for (const Caso& c : casos) {
    auto k = adquirir(c.cert);
    ASSERT_FALSE(k.has_value()) << c.cert;
    EXPECT_EQ(static_cast<Status>(k.error().codigo()), c.status) << c.cert;
    EXPECT_EQ(k.error().mensagem(), c.mensagem);
  }
}

// Tokens that keep no public-key object beside an EC private key show no
// point to compare: the curve alone may never pick another certificate's key.
TEST_F(CertStorePkcs11, ChaveECSemPontoVisivel) {
  for (const char* id : {"02", "06"}) {
    const std::string cmd = "SOFTHSM2_CONF=" + citar(pasta_ / "softhsm2.conf") +
                            " pkcs11-tool --module " + kModulo + " --token-label " +
                            citar(kRotulo) + " --login --pin " + citar(kPin) +
                            " --delete-object --type pubkey --id " + id + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // No key has its id: no P-256 key of the token is taken for it.
  auto semChave = adquirir("semchave");
  ASSERT_FALSE(semChave.has_value());
  EXPECT_EQ(static_cast<Status>(semChave.error().codigo()), kSemChave);
  // The one key the token ties to the certificate by its id still signs.
  auto k = adquirir("ec");
  ASSERT_TRUE(k.has_value()) << k.error().mensagem();
  const Bytes digest = resumo(kSha256, "mensagem");
  Bytes assinatura;
  ASSERT_EQ(assinarDuasVezes(*api_, *k, Padding::Ecdsa, kSha256, digest, assinatura).status, 0u);
  EXPECT_TRUE(confere(der("ec"), Padding::Ecdsa, kSha256, digest, assinatura));
  EXPECT_EQ(api_->liberarChave(*k), 0u);
}

TEST_F(CertStorePkcs11, TokenRemovidoEntreListagemEAssinatura) {
  auto k = adquirir("rsa");
  ASSERT_TRUE(k.has_value());
  const Contexto c = contexto("ec");
  ASSERT_NE(c, 0u);
  apagarToken();

  const Bytes digest(32, 7);
  Bytes assinatura;
  EXPECT_EQ(assinarDuasVezes(*api_, *k, Padding::Pkcs1, kSha256, digest, assinatura).status,
            kTokenRemovido);
  auto outra = api_->adquirirChave(c, kAdquirirSoNCrypt | kAdquirirCompararChave);
  ASSERT_FALSE(outra.has_value());
  EXPECT_EQ(static_cast<Status>(outra.error().codigo()), kTokenRemovido);
  EXPECT_EQ(outra.error().mensagem(), "token removido");
  EXPECT_TRUE(listar().empty());
  // The handles stay the caller's to free.
  EXPECT_EQ(api_->liberarChave(*k), 0u);
  EXPECT_TRUE(api_->liberar(c));
}

// SoftHSM, through a module handle of the test's own.
class ModuloProprio {
 public:
  ModuloProprio() : f_(p11_kit_module_load(kModulo, 0)) {
    if (f_ != nullptr && p11_kit_module_initialize(f_) != CKR_OK) {
      p11_kit_module_release(f_);
      f_ = nullptr;
    }
  }
  ~ModuloProprio() {
    if (f_ == nullptr) return;
    p11_kit_module_finalize(f_);
    p11_kit_module_release(f_);
  }
  ModuloProprio(const ModuloProprio&) = delete;
  ModuloProprio& operator=(const ModuloProprio&) = delete;
  CK_FUNCTION_LIST* operator->() const { return f_; }
  CK_FUNCTION_LIST* get() const { return f_; }

 private:
  CK_FUNCTION_LIST* f_;
};

// Writes certificate `cert` under id `id` through session `s`, logged in.
CK_RV gravarCertificado(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const Bytes& cert, CK_BYTE id) {
  const unsigned char* p = cert.data();
  const core::Dono<X509, X509_free> x(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
  if (x == nullptr) return CKR_ARGUMENTS_BAD;
  unsigned char* sujeito = nullptr;
  const int ns = i2d_X509_NAME(X509_get_subject_name(x.get()), &sujeito);
  CK_OBJECT_CLASS classe = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE tipo = CKC_X_509;
  CK_BBOOL sim = CK_TRUE;
  CK_ATTRIBUTE modelo[] = {{CKA_CLASS, &classe, sizeof classe},
                           {CKA_CERTIFICATE_TYPE, &tipo, sizeof tipo},
                           {CKA_TOKEN, &sim, sizeof sim},
                           {CKA_ID, &id, 1},
                           {CKA_SUBJECT, sujeito, static_cast<CK_ULONG>(ns)},
                           {CKA_VALUE, const_cast<std::uint8_t*>(cert.data()), cert.size()}};
  CK_OBJECT_HANDLE o;
  const CK_RV rv = f->C_CreateObject(s, modelo, 6, &o);
  OPENSSL_free(sujeito);
  return rv;
}

// A certificate far larger than any real one is not read on every listing.
TEST_F(CertStorePkcs11, CertificadoGrandeDemaisNaoELido) {
  const Bytes enorme = der("enorme");
  ASSERT_GT(enorme.size(), 64u * 1024);
  {
    const ModuloProprio f;
    ASSERT_NE(f.get(), nullptr);
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    CK_SLOT_ID slot = 0;
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_TOKEN_INFO info{};
      if (f->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
          std::memcmp(info.label, kRotulo.data(), kRotulo.size()) == 0) {
        slot = slots[i];
      }
    }
    CK_SESSION_HANDLE s;
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
              CKR_OK);
    std::string pin = kPin;
    ASSERT_EQ(f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()),
              CKR_OK);
    ASSERT_EQ(gravarCertificado(f.get(), s, enorme, 7), CKR_OK);
    f->C_CloseSession(s);
  }
  const auto lista = listar();
  EXPECT_EQ(lista.size(), 5u);
  EXPECT_EQ(std::ranges::count(lista, enorme), 0);
}

// A token made on the module's free slot while the store is open: SoftHSM
// sees the tokens of other processes only when it starts, so it is made
// here, through a module handle of the test's own.
TEST_F(CertStorePkcs11, TokenInseridoApareceNaListagemSeguinte) {
  EXPECT_EQ(listar().size(), 5u);

  const ModuloProprio f;
  ASSERT_NE(f.get(), nullptr);
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  CK_SLOT_ID livre = 0;
  bool achou = false;
  for (CK_ULONG i = 0; i < n && !achou; ++i) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) == 0) {
      livre = slots[i];
      achou = true;
    }
  }
  ASSERT_TRUE(achou);
  CK_UTF8CHAR rotulo[32];
  std::memset(rotulo, ' ', sizeof rotulo);
  std::memcpy(rotulo, "NOVO", 4);
  std::string so = "11223344", usuario = "4321";
  ASSERT_EQ(f->C_InitToken(livre, reinterpret_cast<CK_UTF8CHAR*>(so.data()), so.size(), rotulo),
            CKR_OK);
  // Initialising moves the token to a slot of its own.
  n = 8;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  CK_SLOT_ID novo = 0;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slots[i], &info) == CKR_OK && std::memcmp(info.label, rotulo, 32) == 0) {
      novo = slots[i];
    }
  }
  CK_SESSION_HANDLE s;
  ASSERT_EQ(f->C_OpenSession(novo, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            CKR_OK);
  ASSERT_EQ(f->C_Login(s, CKU_SO, reinterpret_cast<CK_UTF8CHAR*>(so.data()), so.size()), CKR_OK);
  ASSERT_EQ(f->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR*>(usuario.data()), usuario.size()),
            CKR_OK);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  ASSERT_EQ(f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(usuario.data()), usuario.size()),
            CKR_OK);
  const Bytes cert = der("semchave");
  EXPECT_EQ(gravarCertificado(f.get(), s, cert, 9), CKR_OK);
  f->C_CloseSession(s);

  const auto depois = listar();
  EXPECT_EQ(depois.size(), 6u);
  EXPECT_EQ(std::ranges::count(depois, cert), 2);
}

TEST_F(CertStorePkcs11, AssinaturasConcorrentesNasDuasChaves) {
  constexpr int kLinhas = 6, kVezes = 15;
  std::atomic<int> falhas = 0;
  std::vector<std::jthread> linhas;
  for (int i = 0; i < kLinhas; ++i) {
    linhas.emplace_back([&, i] {
      const bool ec = i % 2 == 0;
      for (int j = 0; j < kVezes; ++j) {
        auto k = adquirir(ec ? "ec" : "rsa");
        if (!k) {
          ++falhas;
          continue;
        }
        const Bytes digest = resumo(kSha256, std::to_string(i * 1000 + j));
        Bytes assinatura;
        const Padding p = ec ? Padding::Ecdsa : Padding::Pkcs1;
        if (assinarDuasVezes(*api_, *k, p, kSha256, digest, assinatura).status != 0 ||
            !confere(der(ec ? "ec" : "rsa"), p, kSha256, digest, assinatura)) {
          ++falhas;
        }
        api_->liberarChave(*k);
      }
    });
  }
  linhas.clear();
  EXPECT_EQ(falhas, 0);
  EXPECT_EQ(pins_.pedidos().size(), 1u);
}

// A key marked to want the PIN for every signature gets it every time, after
// the token's own login; a wrong one fails that signature alone.
TEST_F(CertStorePkcs11, ChaveQuePedePinACadaAssinatura) {
  const std::string p11 = "SOFTHSM2_CONF=" + citar(pasta_ / "softhsm2.conf") +
                          " pkcs11-tool --module " + kModulo + " --token-label " + citar(kRotulo) +
                          " --login --pin " + citar(kPin);
  for (const std::string& args :
       {" --write-object " + citar(pasta_ / "sempre.key.der") +
            " --type privkey --id 08 --usage-sign --always-auth",
        " --write-object " + citar(pasta_ / "sempre.der") + " --type cert --id 08"}) {
    ASSERT_EQ(std::system((p11 + args + " > /dev/null 2>&1").c_str()), 0) << args;
  }
  auto k = adquirir("sempre");
  ASSERT_TRUE(k.has_value()) << k.error().mensagem();
  ASSERT_EQ(pins_.pedidos().size(), 1u);  // the token's login
  pins_.roteiro({kPin, std::string("0000"), pin::Falha::Cancelado, kPin});
  const Status esperados[] = {0, kPinIncorreto, kPinCancelado, 0};
  for (const Status esperado : esperados) {
    SCOPED_TRACE(esperado);
    const Bytes digest = resumo(kSha256, "a cada uso");
    Bytes assinatura;
    ASSERT_EQ(assinarDuasVezes(*api_, *k, Padding::Ecdsa, kSha256, digest, assinatura).status,
              esperado);
    if (esperado == 0) {
      EXPECT_TRUE(confere(der("sempre"), Padding::Ecdsa, kSha256, digest, assinatura));
    }
  }
  const auto pedidos = pins_.pedidos();
  ASSERT_EQ(pedidos.size(), 5u);
  EXPECT_THAT(pedidos[1].descricao,
              HasSubstr("para assinar com o certificado de ASSINA COM PIN:22233344455"));
  EXPECT_EQ(pedidos[2].erro, "");
  EXPECT_EQ(pedidos[3].erro, "PIN incorreto");  // after the wrong one
  // The token's own login stood through it all: a key without the mark asks nothing.
  auto outra = adquirir("ec");
  ASSERT_TRUE(outra.has_value()) << outra.error().mensagem();
  EXPECT_EQ(pins_.pedidos().size(), 5u);
  api_->liberarChave(*outra);
  api_->liberarChave(*k);
}

// Acquisitions that queued behind a prompt take its cancel as theirs: one
// "no" from the user does not bring the dialog back once for each of them.
TEST_F(CertStorePkcs11, UmCancelamentoRespondeQuemEsperavaOPedido) {
  constexpr int kLinhas = 5;
  std::atomic<int> prontas = 0, pedidos = 0;
  api_ = pkcs11([&](const pin::Pedido&) -> core::Resultado<pin::Pin> {
    if (pedidos++ == 0) {
      // Held open until every other acquisition is on its way in.
      while (prontas < kLinhas) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return std::unexpected(
          core::Erro("não", core::TipoErro::Geral, static_cast<int>(pin::Falha::Cancelado)));
    }
    pin::Pin p(64);
    for (char c : kPin) p.acrescentar(static_cast<std::uint8_t>(c));
    return p;
  });
  std::vector<Status> status(kLinhas);
  {
    std::vector<std::jthread> linhas;
    for (int i = 0; i < kLinhas; ++i) {
      linhas.emplace_back([&, i] {
        const Contexto c = contexto(i % 2 == 0 ? "ec" : "rsa");
        ++prontas;
        auto k = api_->adquirirChave(c, kAdquirirSoNCrypt | kAdquirirCompararChave);
        status[i] = k ? 0 : static_cast<Status>(k.error().codigo());
        if (k) api_->liberarChave(*k);
        api_->liberar(c);
      });
    }
  }
  EXPECT_THAT(status, ::testing::Each(kPinCancelado));
  EXPECT_EQ(pedidos, 1);
  // The next acquisition asks again.
  auto k = adquirir("ec");
  ASSERT_TRUE(k.has_value()) << k.error().mensagem();
  EXPECT_EQ(pedidos, 2);
  api_->liberarChave(*k);
}

// The provider above the layer, unchanged, over this back end.
TEST_F(CertStorePkcs11, ProvedorA3AssinaPorEsteBackEnd) {
  const signer::ProvedorA3 provedor(api_);
  auto ids = provedor.Listar();
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->size(), 5u);
  for (const char* c : {"rsa", "ec"}) {
    const Bytes d = der(c);
    Bytes fp(SHA256_DIGEST_LENGTH);
    SHA256(d.data(), d.size(), fp.data());
    auto id = provedor.BuscarPorID(core::hex(fp));
    ASSERT_TRUE(id.has_value()) << c;
    auto s = (*id)->Signer();
    ASSERT_TRUE(s.has_value()) << s.error().mensagem();
    const Bytes digest = resumo(kSha256, "pelo provedor");
    auto assinatura = (*s)->Sign(digest, signer::OpcoesAssinatura{signer::Hash::SHA256});
    ASSERT_TRUE(assinatura.has_value()) << assinatura.error().mensagem();
    const PkeyDono pub = publicaDe(d);
    const CtxDono ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), assinatura->data(), assinatura->size(), digest.data(),
                              digest.size()),
              1)
        << c;
    (*id)->Fechar();
  }
  // The certificate without a key fails at acquisition, with the cause.
  const Bytes d = der("semchave");
  Bytes fp(SHA256_DIGEST_LENGTH);
  SHA256(d.data(), d.size(), fp.data());
  auto id = provedor.BuscarPorID(core::hex(fp));
  ASSERT_TRUE(id.has_value());
  auto s = (*id)->Signer();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().mensagem(),
            "acessar chave privada do certificado no token (PIN cancelado ou token removido?): "
            "chave privada do certificado não encontrada no token");
}

}  // namespace
}  // namespace orvalis::platform::certstore
