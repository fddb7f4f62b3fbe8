#include "platform/certstore/pkcs11/certstore_pkcs11.hpp"

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/codificacao.hpp"
#include "core/dono.hpp"

namespace orvalis::platform::certstore {
namespace {

using core::Bytes;

constexpr CK_ULONG kCategoriaAutoridade = 2;  // CKA_CERTIFICATE_CATEGORY of a CA
// Past this, an attribute's value is taken as absent. The largest real
// certificates are a few kilobytes; a token showing megabytes would cost
// that much memory on every listing.
constexpr CK_ULONG kMaxValor = 64 * 1024;
// Far beyond any signature (an RSA key of 16384 bits signs in 2 kB).
constexpr CK_ULONG kMaxAssinatura = 16 * 1024;
// Slots of one module: readers and virtual slots, a handful in practice.
constexpr CK_ULONG kMaxSlots = 1024;
// Times the slot list is asked again while it keeps growing between calls.
constexpr int kTentativasSlots = 8;
constexpr std::uint32_t kFlagsConhecidas = kPaddingPkcs1 | kPaddingPss;
constexpr Status kFlagsInvalidas = 0x80090009;  // NTE_BAD_FLAGS

// ---------------------------------------------------------------------------
// The one place where PKCS #11 return values become the layer's statuses.

struct Falha {
  Status status;
  std::string texto;
};

bool sessaoPerdida(CK_RV rv) {
  switch (rv) {
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SLOT_ID_INVALID:
      return true;
    default:
      return false;
  }
}

Falha traduzir(CK_RV rv) {
  if (sessaoPerdida(rv)) return {kTokenRemovido, "token removido"};
  switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      return {kPinIncorreto, "PIN incorreto"};
    case CKR_PIN_LOCKED:
    case CKR_PIN_EXPIRED:
      return {kPinBloqueado, "PIN bloqueado no token"};
    case CKR_FUNCTION_CANCELED:
      return {kPinCancelado, "pedido de PIN cancelado pelo usuário"};
    case CKR_USER_NOT_LOGGED_IN:
      return {0x8010006F, "o token não está autenticado"};  // SCARD_W_CARD_NOT_AUTHENTICATED
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_FUNCTION_REJECTED:
      return {kRecusada, "o token não permite assinar com esta chave"};
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
    case CKR_FUNCTION_NOT_SUPPORTED:
      return {kNaoSuportado, "o token não oferece este mecanismo de assinatura"};
    case CKR_DATA_LEN_RANGE:
    case CKR_DATA_INVALID:
    case CKR_ARGUMENTS_BAD:
      return {kParametro, "dados inválidos para a assinatura no token"};
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_KEY_HANDLE_INVALID:
      return {kSemChave, "chave privada do certificado não encontrada no token"};
    case CKR_HOST_MEMORY:
    case CKR_DEVICE_MEMORY:
      return {0x8009000E, "memória insuficiente no token"};  // NTE_NO_MEMORY
    default:
      return {kFalhaInterna, fmt::format("falha no módulo PKCS #11 do token (CKR 0x{:X})", rv)};
  }
}

core::Erro erroDe(Falha f) {
  return core::Erro(std::move(f.texto), core::TipoErro::Geral, static_cast<int>(f.status));
}

std::unexpected<core::Erro> falhou(CK_RV rv) { return std::unexpected(erroDe(traduzir(rv))); }
std::unexpected<core::Erro> falhou(Status s, std::string texto) {
  return std::unexpected(erroDe({s, std::move(texto)}));
}

// A PIN source's failure, as a key provider would report it.
core::Erro erroDoPin(const core::Erro& e) {
  switch (static_cast<pin::Falha>(e.codigo())) {
    case pin::Falha::Cancelado:
      return erroDe({kPinCancelado, "pedido de PIN cancelado pelo usuário"});
    case pin::Falha::SemPrograma:
    case pin::Falha::SemTela:
      return core::Erro(e.mensagem(), core::TipoErro::Geral, static_cast<int>(kSemInterface));
    case pin::Falha::Protocolo:
      break;
  }
  return core::Erro(e.mensagem(), core::TipoErro::Geral, static_cast<int>(kFalhaInterna));
}

// ---------------------------------------------------------------------------
// Small PKCS #11 helpers.

template <std::size_t N>
std::string semBrancos(const CK_UTF8CHAR (&campo)[N]) {
  std::string s(reinterpret_cast<const char*>(campo), N);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Where a certificate was read: the token is the same only while its slot
// holds a token with the same label and serial number.
struct IdToken {
  CK_FUNCTION_LIST* modulo = nullptr;
  CK_SLOT_ID slot = 0;
  std::array<CK_UTF8CHAR, 32> rotulo{};
  std::array<CK_CHAR, 16> serie{};

  static IdToken de(CK_FUNCTION_LIST* m, CK_SLOT_ID s, const CK_TOKEN_INFO& info) {
    IdToken id{m, s, {}, {}};
    std::memcpy(id.rotulo.data(), info.label, id.rotulo.size());
    std::memcpy(id.serie.data(), info.serialNumber, id.serie.size());
    return id;
  }
  bool mesmoToken(const CK_TOKEN_INFO& info) const {
    return std::memcmp(rotulo.data(), info.label, rotulo.size()) == 0 &&
           std::memcmp(serie.data(), info.serialNumber, serie.size()) == 0;
  }
  bool operator==(const IdToken&) const = default;
};

// A session opened for a listing or a search, closed on every way out.
class SessaoTemporaria {
 public:
  SessaoTemporaria(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) : f_(f) {
    if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h_) != CKR_OK) {
      h_ = CK_INVALID_HANDLE;
    }
  }
  ~SessaoTemporaria() {
    if (h_ != CK_INVALID_HANDLE) (void)f_->C_CloseSession(h_);
  }
  SessaoTemporaria(const SessaoTemporaria&) = delete;
  SessaoTemporaria& operator=(const SessaoTemporaria&) = delete;
  bool aberta() const { return h_ != CK_INVALID_HANDLE; }
  CK_SESSION_HANDLE handle() const { return h_; }

 private:
  CK_FUNCTION_LIST* f_;
  CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
};

// One attribute's value; nullopt when the object has none, hides it, or
// its value is larger than kMaxValor.
std::optional<Bytes> atributo(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                              CK_ATTRIBUTE_TYPE tipo) {
  CK_ATTRIBUTE a{tipo, nullptr, 0};
  if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
      a.ulValueLen > kMaxValor) {
    return std::nullopt;
  }
  Bytes v(a.ulValueLen);
  a.pValue = v.data();
  // A length past the buffer is not what the module wrote.
  if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
      a.ulValueLen > v.size()) {
    return std::nullopt;
  }
  v.resize(a.ulValueLen);
  return v;
}

// Several attributes in two calls (modules read each call's object anew;
// one call per attribute is what makes a listing slow). Falls back to one
// attribute at a time when the module refuses the whole template.
std::vector<std::optional<Bytes>> atributos(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                            CK_OBJECT_HANDLE o,
                                            std::span<const CK_ATTRIBUTE_TYPE> tipos) {
  const auto aceito = [](CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE;
  };
  std::vector<std::optional<Bytes>> valores(tipos.size());
  std::vector<CK_ATTRIBUTE> modelo;
  for (CK_ATTRIBUTE_TYPE t : tipos) modelo.push_back({t, nullptr, 0});
  bool ok = aceito(f->C_GetAttributeValue(s, o, modelo.data(), modelo.size()));
  if (ok) {
    for (std::size_t i = 0; i < tipos.size(); ++i) {
      if (modelo[i].ulValueLen != CK_UNAVAILABLE_INFORMATION && modelo[i].ulValueLen <= kMaxValor) {
        valores[i].emplace(modelo[i].ulValueLen);
        modelo[i].pValue = valores[i]->data();
      }
    }
    ok = aceito(f->C_GetAttributeValue(s, o, modelo.data(), modelo.size()));
  }
  for (std::size_t i = 0; i < tipos.size(); ++i) {
    if (!ok) {
      valores[i] = atributo(f, s, o, tipos[i]);
    } else if (valores[i] && modelo[i].ulValueLen != CK_UNAVAILABLE_INFORMATION &&
               modelo[i].ulValueLen <= valores[i]->size()) {
      valores[i]->resize(modelo[i].ulValueLen);
    } else {
      valores[i].reset();
    }
  }
  return valores;
}

template <typename T>
std::optional<T> deBytes(const std::optional<Bytes>& b) {
  T v{};
  if (!b || b->size() != sizeof v) return std::nullopt;
  std::memcpy(&v, b->data(), sizeof v);
  return v;
}

// Every object matching `modelo`.
CK_RV buscar(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, std::span<CK_ATTRIBUTE> modelo,
             std::vector<CK_OBJECT_HANDLE>& saida) {
  CK_RV rv = f->C_FindObjectsInit(s, modelo.data(), modelo.size());
  if (rv != CKR_OK) return rv;
  std::array<CK_OBJECT_HANDLE, 32> lote{};
  for (;;) {
    CK_ULONG n = 0;
    rv = f->C_FindObjects(s, lote.data(), lote.size(), &n);
    // More than it had room for: the count is not what it wrote.
    if (rv == CKR_OK && n > lote.size()) rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK || n == 0) break;
    saida.insert(saida.end(), lote.begin(), lote.begin() + static_cast<std::ptrdiff_t>(n));
  }
  const CK_RV fim = f->C_FindObjectsFinal(s);
  return rv != CKR_OK ? rv : fim;
}

// ---------------------------------------------------------------------------
// Certificates and their public keys, through OpenSSL.

using X509Dono = core::Dono<X509, X509_free>;
using BnDono = core::Dono<BIGNUM, BN_free>;

X509Dono lerX509(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  return X509Dono(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string titular(X509* x) {
  X509_NAME* nome = X509_get_subject_name(x);
  const int i = X509_NAME_get_index_by_NID(nome, NID_commonName, -1);
  if (i < 0) return {};
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nome, i)));
  if (n < 0) return {};
  std::string s(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

// An INTEGER-like big-endian value without its leading zeros.
std::span<const std::uint8_t> semZeros(std::span<const std::uint8_t> v) {
  while (!v.empty() && v.front() == 0) v = v.subspan(1);
  return v;
}

Bytes bnBytes(const EVP_PKEY* k, const char* nome) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, nome, &bn) != 1) return {};
  BnDono dono(bn);
  Bytes v(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, v.data());
  return v;
}

// CKA_EC_POINT is a DER OCTET STRING around the point; some modules give
// the bare point.
Bytes pontoEC(Bytes v) {
  if (v.size() >= 2 && v[0] == 0x04) {
    std::size_t n = v[1], cab = 2;
    if (n & 0x80) {
      const std::size_t k = n & 0x7F;
      if (k == 0 || k > 2 || v.size() < 2 + k) return v;
      n = 0;
      for (std::size_t i = 0; i < k; ++i) n = (n << 8) | v[2 + i];
      cab = 2 + k;
    }
    // An uncompressed point starts with 04 too; only a length that spans the
    // rest exactly is taken as the wrapper.
    if (cab + n == v.size()) return Bytes(v.begin() + static_cast<std::ptrdiff_t>(cab), v.end());
  }
  return v;
}

// What the certificate's public key says about its private key.
struct ChavePublica {
  bool ec = false;
  Bytes modulo, expoente;   // RSA
  Bytes ponto, parametros;  // EC: the encoded point, the curve's OID in DER
  std::uint32_t tamanhoAssinatura = 0;
};

std::optional<ChavePublica> chavePublica(X509* x) {
  const EVP_PKEY* k = X509_get0_pubkey(x);
  if (k == nullptr) return std::nullopt;
  ChavePublica p;
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
      p.modulo = bnBytes(k, OSSL_PKEY_PARAM_RSA_N);
      p.expoente = bnBytes(k, OSSL_PKEY_PARAM_RSA_E);
      p.tamanhoAssinatura = static_cast<std::uint32_t>(p.modulo.size());
      if (p.modulo.empty()) return std::nullopt;
      return p;
    case EVP_PKEY_EC: {
      p.ec = true;
      std::size_t n = 0;
      if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n) !=
          1) {
        return std::nullopt;
      }
      p.ponto.resize(n);
      if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, p.ponto.data(), n,
                                          &n) != 1) {
        return std::nullopt;
      }
      char curva[80] = {};
      if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, curva, sizeof curva,
                                         nullptr) == 1) {
        if (ASN1_OBJECT* oid = OBJ_txt2obj(curva, 0); oid != nullptr) {
          unsigned char* der = nullptr;
          const int m = i2d_ASN1_OBJECT(oid, &der);
          if (m > 0) p.parametros.assign(der, der + m);
          OPENSSL_free(der);
          ASN1_OBJECT_free(oid);
        }
      }
      // r and s, each as wide as the group's order.
      p.tamanhoAssinatura = 2 * static_cast<std::uint32_t>((EVP_PKEY_get_bits(k) + 7) / 8);
      return p;
    }
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Signing parameters.

struct Hash {
  std::u16string_view nome;
  CK_MECHANISM_TYPE mecanismo;
  CK_RSA_PKCS_MGF_TYPE mgf;
  std::span<const std::uint8_t> prefixo;  // DigestInfo up to the digest
};

constexpr std::uint8_t kPrefixoSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                         0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr std::uint8_t kPrefixoSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::uint8_t kPrefixoSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::uint8_t kPrefixoSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x03, 0x05, 0x00, 0x04, 0x40};

const Hash kHashes[] = {
    {u"SHA1", CKM_SHA_1, CKG_MGF1_SHA1, kPrefixoSha1},
    {u"SHA256", CKM_SHA256, CKG_MGF1_SHA256, kPrefixoSha256},
    {u"SHA384", CKM_SHA384, CKG_MGF1_SHA384, kPrefixoSha384},
    {u"SHA512", CKM_SHA512, CKG_MGF1_SHA512, kPrefixoSha512},
};

const Hash* hashDe(const char16_t* nome) {
  if (nome == nullptr) return nullptr;
  const std::u16string_view n(nome);
  for (const Hash& h : kHashes) {
    if (h.nome == n) return &h;
  }
  return nullptr;
}

// The digest length, the last byte of the prefix.
std::size_t tamanhoDigest(const Hash& h) { return h.prefixo.back(); }

// ---------------------------------------------------------------------------
// What a listing saw and the handles into it.

struct CertToken {
  IdToken token;
  Bytes der;
  Bytes ckaId;
};

using Foto = std::vector<std::shared_ptr<const CertToken>>;

struct EntradaContexto {
  std::shared_ptr<const Foto> foto;
  std::size_t indice;
  int referencias;
};

// A token seen by a key acquisition: its one long-lived session, logged in
// when the token needs it, kept until the token goes away.
struct EstadoToken {
  explicit EstadoToken(IdToken i) : id(i) {}
  const IdToken id;
  // Held across the PIN prompt, so that one prompt at a time is shown per
  // token; who waits on it then finds the session logged in.
  std::mutex login;
  // Guards the members below and makes the calls on `sessao` one at a time
  // (a session runs one operation at a time). Held across C_Login, which on
  // a PIN-pad reader waits for the user: nothing else can use the token then.
  std::mutex mu;
  CK_SESSION_HANDLE sessao = CK_INVALID_HANDLE;
  std::uint64_t geracao = 0;  // bumped when the session is dropped: its key handles die with it
  std::string erroAnterior;   // why the last login failed, shown on the next prompt
  // Prompts the user cancelled: who was waiting for one to end takes its
  // answer rather than showing the dialog again.
  std::uint64_t cancelamentos = 0;
};

struct ChaveToken {
  std::shared_ptr<EstadoToken> token;
  std::uint64_t geracao;
  CK_OBJECT_HANDLE objeto;
  bool ec;
  std::uint32_t tamanhoAssinatura;
  // CKA_ALWAYS_AUTHENTICATE: the token wants the PIN again for every signature.
  bool pinACadaUso;
  std::string titular;  // the certificate's holder, for that prompt
};

// Closes the token's session if it is still the one we opened (after a
// removal the module may already have reused its number). Needs estado.mu.
// Whether the slot still holds the token `estado` is about: CKR_OK, or why not.
CK_RV mesmoTokenNoSlot(const EstadoToken& estado) {
  CK_TOKEN_INFO token{};
  CK_RV rv = estado.id.modulo->C_GetTokenInfo(estado.id.slot, &token);
  if (rv == CKR_OK && !estado.id.mesmoToken(token)) rv = CKR_TOKEN_NOT_PRESENT;
  return rv;
}

void soltarSessao(EstadoToken& estado) {
  if (estado.sessao == CK_INVALID_HANDLE) return;
  CK_SESSION_INFO info{};
  CK_FUNCTION_LIST* f = estado.id.modulo;
  if (f->C_GetSessionInfo(estado.sessao, &info) == CKR_OK && info.slotID == estado.id.slot &&
      mesmoTokenNoSlot(estado) == CKR_OK) {
    (void)f->C_CloseSession(estado.sessao);
  }
  estado.sessao = CK_INVALID_HANDLE;
  ++estado.geracao;
}

// The token's session, opened when there is none. One the module no longer
// knows (the token was pulled out and plugged in again meanwhile) is
// forgotten and replaced. `info` gets its state. Needs estado.mu.
//
// The slot may hold another token by now (one swapped in while the PIN was
// being typed), and the module may have given our session's number to a
// session on it: a session is this token's only while the slot shows it.
core::Resultado<CK_SESSION_HANDLE> sessao(EstadoToken& estado, CK_SESSION_INFO& info) {
  CK_FUNCTION_LIST* f = estado.id.modulo;
  if (estado.sessao != CK_INVALID_HANDLE) {
    if (f->C_GetSessionInfo(estado.sessao, &info) == CKR_OK && info.slotID == estado.id.slot &&
        mesmoTokenNoSlot(estado) == CKR_OK) {
      return estado.sessao;
    }
    // Gone with its token, or not ours to close.
    estado.sessao = CK_INVALID_HANDLE;
    ++estado.geracao;
  }
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  CK_RV rv = f->C_OpenSession(estado.id.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
  if (rv != CKR_OK) return falhou(rv);
  rv = mesmoTokenNoSlot(estado);
  if (rv == CKR_OK) rv = f->C_GetSessionInfo(h, &info);
  if (rv != CKR_OK) {
    (void)f->C_CloseSession(h);
    return falhou(rv);
  }
  estado.sessao = h;
  return h;
}

bool logado(const CK_SESSION_INFO& info) {
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

// The modules of the registry, initialised for as long as this lives.
class Modulos {
 public:
  Modulos() : todos_(p11_kit_modules_load_and_initialize(0)) {
    if (todos_ == nullptr) return;
    for (CK_FUNCTION_LIST** m = todos_; *m != nullptr; ++m) {
      // The system's trust anchors are nobody's signing certificates.
      char* confianca = p11_kit_config_option(*m, "trust-policy");
      const bool deConfianca = confianca != nullptr && std::strcmp(confianca, "yes") == 0;
      std::free(confianca);
      if (!deConfianca) uteis_.push_back(*m);
    }
  }
  // Modules someone else initialised and keeps so.
  explicit Modulos(std::vector<CK_FUNCTION_LIST*> dados)
      : todos_(nullptr), uteis_(std::move(dados)) {}
  ~Modulos() {
    if (todos_ != nullptr) p11_kit_modules_finalize_and_release(todos_);
  }
  Modulos(const Modulos&) = delete;
  Modulos& operator=(const Modulos&) = delete;

  const std::vector<CK_FUNCTION_LIST*>& uteis() const { return uteis_; }

 private:
  CK_FUNCTION_LIST** todos_;
  std::vector<CK_FUNCTION_LIST*> uteis_;
};

// Whether a certificate is one of the user's: not an authority's, neither by
// the token's marks nor by its own basic constraints.
bool doUsuario(std::optional<CK_ULONG> categoria, std::optional<CK_BBOOL> confiavel,
               std::span<const std::uint8_t> der) {
  if (categoria == kCategoriaAutoridade || confiavel == CK_TRUE) return false;
  // An unreadable one is kept: the layer above reports it.
  const X509Dono x = lerX509(der);
  return x == nullptr || X509_check_ca(x.get()) == 0;
}

void lerToken(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, const CK_TOKEN_INFO& info, Foto& foto) {
  const SessaoTemporaria s(f, slot);
  if (!s.aberta()) return;
  CK_OBJECT_CLASS classe = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE tipo = CKC_X_509;
  CK_ATTRIBUTE modelo[] = {{CKA_CLASS, &classe, sizeof classe},
                           {CKA_CERTIFICATE_TYPE, &tipo, sizeof tipo}};
  std::vector<CK_OBJECT_HANDLE> objetos;
  (void)buscar(f, s.handle(), modelo, objetos);
  const IdToken id = IdToken::de(f, slot, info);
  constexpr CK_ATTRIBUTE_TYPE kLidos[] = {CKA_VALUE, CKA_ID, CKA_CERTIFICATE_CATEGORY, CKA_TRUSTED};
  for (CK_OBJECT_HANDLE o : objetos) {
    auto v = atributos(f, s.handle(), o, kLidos);
    if (!v[0] || v[0]->empty() ||
        !doUsuario(deBytes<CK_ULONG>(v[2]), deBytes<CK_BBOOL>(v[3]), *v[0])) {
      continue;
    }
    foto.push_back(std::make_shared<const CertToken>(
        CertToken{id, std::move(*v[0]), std::move(v[1]).value_or(Bytes{})}));
  }
}

class ApiPkcs11 final : public Api {
 public:
  explicit ApiPkcs11(FontePin fonte) : fonte_(std::move(fonte)) {}
  ApiPkcs11(FontePin fonte, std::vector<CK_FUNCTION_LIST*> modulos)
      : fonte_(std::move(fonte)), modulos_(std::move(modulos)) {}
  ~ApiPkcs11() override {
    for (auto& [_, estado] : tokens_) {
      std::lock_guard t(estado->mu);
      soltarSessao(*estado);
    }
  }

  core::Resultado<Store> abrirStore(std::string_view nome) override {
    auto foto = std::make_shared<Foto>();
    // The tokens are the personal store; no other store has anything here.
    if (nome == "MY") {
      for (CK_FUNCTION_LIST* f : modulos_.uteis()) lerModulo(f, *foto);
    }
    std::lock_guard t(mu_);
    const Store s = novoHandle();
    stores_.emplace(s, std::move(foto));
    return s;
  }

  Contexto proximo(Store store, Contexto anterior) override {
    std::lock_guard t(mu_);
    std::size_t indice = 0;
    std::shared_ptr<const Foto> daAnterior;
    if (anterior != 0) {
      auto it = contextos_.find(anterior);
      if (it == contextos_.end()) return 0;
      daAnterior = it->second.foto;
      indice = it->second.indice + 1;
      soltarContexto(it);
    }
    auto s = stores_.find(store);
    if (s == stores_.end() || (daAnterior && daAnterior != s->second)) return 0;
    if (indice >= s->second->size()) return 0;
    const Contexto c = novoHandle();
    contextos_.emplace(c, EntradaContexto{s->second, indice, 1});
    return c;
  }

  std::span<const std::uint8_t> bytes(Contexto contexto) override {
    std::lock_guard t(mu_);
    auto it = contextos_.find(contexto);
    if (it == contextos_.end()) return {};
    // The bytes are immutable and live as long as the context's snapshot.
    return (*it->second.foto)[it->second.indice]->der;
  }

  Contexto duplicar(Contexto contexto) override {
    std::lock_guard t(mu_);
    auto it = contextos_.find(contexto);
    if (it == contextos_.end()) return 0;
    ++it->second.referencias;
    return contexto;
  }

  bool liberar(Contexto contexto) override {
    std::lock_guard t(mu_);
    auto it = contextos_.find(contexto);
    if (it == contextos_.end()) return false;
    soltarContexto(it);
    return true;
  }

  bool fecharStore(Store store) override {
    std::lock_guard t(mu_);
    return stores_.erase(store) == 1;
  }

  core::Resultado<Chave> adquirirChave(Contexto contexto, std::uint32_t flags) override {
    std::shared_ptr<const CertToken> cert;
    {
      std::lock_guard t(mu_);
      auto it = contextos_.find(contexto);
      if (it == contextos_.end()) {
        return falhou(kArgumentoInvalido, "O parâmetro está incorreto.");
      }
      cert = (*it->second.foto)[it->second.indice];
    }
    const X509Dono x = lerX509(cert->der);
    std::optional<ChavePublica> publica;
    if (x != nullptr) publica = chavePublica(x.get());
    if (!publica) {
      return falhou(kNaoSuportado, "tipo de chave do certificado não suportado pelo token");
    }

    CK_TOKEN_INFO info{};
    const auto estado = TRY(estadoDoToken(cert->token, info));
    std::string quem = titular(x.get());
    if ((info.flags & CKF_LOGIN_REQUIRED) != 0) TRY(entrar(*estado, quem));
    const ChaveAchada achada = TRY(acharChave(*estado, *cert, *publica, flags));

    auto chave = std::make_shared<const ChaveToken>(
        ChaveToken{estado, achada.geracao, achada.objeto, publica->ec, publica->tamanhoAssinatura,
                   achada.pinACadaUso, std::move(quem)});
    std::lock_guard t(mu_);
    const Chave h = novoHandle();
    chaves_.emplace(h, std::move(chave));
    return h;
  }

  RespostaAssinatura assinar(Chave chave, const void* infoPadding,
                             std::span<const std::uint8_t> digest, std::span<std::uint8_t> saida,
                             std::uint32_t flags) override {
    std::shared_ptr<const ChaveToken> k;
    {
      std::lock_guard t(mu_);
      auto it = chaves_.find(chave);
      if (it == chaves_.end()) return {kHandleInvalido, 0};
      k = it->second;
    }
    if ((flags & ~kFlagsConhecidas) != 0) return {kFlagsInvalidas, 0};

    Bytes dados;
    CK_RSA_PKCS_PSS_PARAMS pss{};
    CK_MECHANISM mecanismo{CKM_ECDSA, nullptr, 0};
    if (k->ec) {
      if (flags != 0) return {kParametro, 0};
      dados.assign(digest.begin(), digest.end());
    } else if (flags == kPaddingPkcs1 && infoPadding != nullptr) {
      const auto* info = static_cast<const bcryptPkcs1PaddingInfo*>(infoPadding);
      // No hash named: the digest is signed as it is, without a DigestInfo.
      if (info->pszAlgId != nullptr) {
        const Hash* h = hashDe(info->pszAlgId);
        if (h == nullptr) return {kNaoSuportado, 0};
        if (digest.size() != tamanhoDigest(*h)) return {kParametro, 0};
        dados.assign(h->prefixo.begin(), h->prefixo.end());
      }
      dados.insert(dados.end(), digest.begin(), digest.end());
      mecanismo = {CKM_RSA_PKCS, nullptr, 0};
    } else if (flags == kPaddingPss && infoPadding != nullptr) {
      const auto* info = static_cast<const bcryptPssPaddingInfo*>(infoPadding);
      const Hash* h = hashDe(info->pszAlgId);
      if (h == nullptr) return {kNaoSuportado, 0};
      if (digest.size() != tamanhoDigest(*h)) return {kParametro, 0};
      pss = {h->mecanismo, h->mgf, info->cbSalt};
      dados.assign(digest.begin(), digest.end());
      mecanismo = {CKM_RSA_PKCS_PSS, &pss, sizeof pss};
    } else {
      return {kParametro, 0};
    }
    if (dados.empty()) return {kParametro, 0};

    if (saida.data() == nullptr && saida.empty()) return {0, k->tamanhoAssinatura};
    if (saida.size() < k->tamanhoAssinatura) return {kBufferPequeno, k->tamanhoAssinatura};

    EstadoToken& estado = *k->token;
    // A key that wants its PIN on every use gets it before the token is
    // taken, one prompt at a time per token.
    std::unique_lock<std::mutex> umPorVez;
    std::optional<pin::Pin> pin;
    if (k->pinACadaUso) {
      const std::uint64_t desde = cancelamentos(estado);
      umPorVez = std::unique_lock(estado.login);
      auto p = obterPin(estado, desde, fmt::format("assinar com o certificado de {}", k->titular));
      if (!p) return {static_cast<Status>(p.error().codigo()), 0};
      pin = std::move(*p);
    }
    std::lock_guard t(estado.mu);
    if (estado.geracao != k->geracao || estado.sessao == CK_INVALID_HANDLE) {
      return {kTokenRemovido, 0};
    }
    CK_FUNCTION_LIST* f = estado.id.modulo;
    // The key's handle means something only on the token it was found on.
    if (mesmoTokenNoSlot(estado) != CKR_OK) {
      soltarSessao(estado);
      return {kTokenRemovido, 0};
    }
    CK_ULONG escritos = saida.size();
    CK_RV rv = f->C_SignInit(estado.sessao, &mecanismo, k->objeto);
    if (rv == CKR_OK && k->pinACadaUso) {
      rv = pin ? f->C_Login(estado.sessao, CKU_CONTEXT_SPECIFIC,
                            const_cast<CK_UTF8CHAR*>(pin->bytes().data()), pin->bytes().size())
               : f->C_Login(estado.sessao, CKU_CONTEXT_SPECIFIC, nullptr, 0);
      pin.reset();
      anotarLogin(estado, rv);
      if (rv != CKR_OK) {
        // Ends the signing operation, which a failed call to C_Sign always does.
        CK_ULONG n = saida.size();
        (void)f->C_Sign(estado.sessao, dados.data(), dados.size(), saida.data(), &n);
        OPENSSL_cleanse(saida.data(), saida.size());
        if (sessaoPerdida(rv)) soltarSessao(estado);
        return {traduzir(rv).status, 0};
      }
    }
    if (rv == CKR_OK) {
      rv = f->C_Sign(estado.sessao, dados.data(), dados.size(), saida.data(), &escritos);
    }
    if (rv == CKR_BUFFER_TOO_SMALL) {
      // The operation stays active until a call completes it: finish it
      // into a buffer of the size the token asks for, and report that size.
      // A size no signature has is not followed; closing the session ends
      // the operation instead.
      if (escritos > kMaxAssinatura) {
        soltarSessao(estado);
        return {kFalhaInterna, 0};
      }
      Bytes resto(escritos);
      CK_ULONG n = resto.size();
      (void)f->C_Sign(estado.sessao, dados.data(), dados.size(), resto.data(), &n);
      return {kBufferPequeno, static_cast<std::uint32_t>(escritos)};
    }
    if (rv != CKR_OK) {
      Status s = traduzir(rv).status;
      CK_TOKEN_INFO info{};
      // A key gone with its token reads as an invalid handle: the token says which.
      if (sessaoPerdida(rv) || rv == CKR_USER_NOT_LOGGED_IN ||
          f->C_GetTokenInfo(estado.id.slot, &info) != CKR_OK || !estado.id.mesmoToken(info)) {
        soltarSessao(estado);
        if (rv != CKR_USER_NOT_LOGGED_IN) s = kTokenRemovido;
      }
      return {s, 0};
    }
    // More than the buffer holds is not what the module wrote.
    if (escritos > saida.size()) return {kFalhaInterna, 0};
    return {0, static_cast<std::uint32_t>(escritos)};
  }

  Status liberarChave(Chave chave) override {
    std::shared_ptr<const ChaveToken> k;  // released outside the lock
    std::lock_guard t(mu_);
    auto it = chaves_.find(chave);
    if (it == chaves_.end()) return kHandleInvalido;
    k = std::move(it->second);
    chaves_.erase(it);
    return 0;
  }

 private:
  std::uintptr_t novoHandle() { return proximoHandle_++; }

  // Needs mu_.
  void soltarContexto(std::unordered_map<Contexto, EntradaContexto>::iterator it) {
    if (--it->second.referencias == 0) contextos_.erase(it);
  }

  void lerModulo(CK_FUNCTION_LIST* f, Foto& foto) {
    // Asked anew every time, so a token plugged in or pulled out shows now.
    // A module that counts more slots than any machine has, or whose count
    // keeps changing, or that lists more than it had room for, is passed over.
    CK_ULONG n = 0;
    std::vector<CK_SLOT_ID> slots;
    CK_RV rv = CKR_BUFFER_TOO_SMALL;
    for (int vez = 0; vez < kTentativasSlots && rv == CKR_BUFFER_TOO_SMALL; ++vez) {
      if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n > kMaxSlots) return;
      slots.resize(n);
      rv = f->C_GetSlotList(CK_TRUE, slots.data(), &n);
    }
    if (rv != CKR_OK || n > slots.size()) return;
    slots.resize(n);
    for (CK_SLOT_ID slot : slots) {
      CK_TOKEN_INFO info{};
      if (f->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
      if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
      lerToken(f, slot, info, foto);
    }
  }

  // The state of the token a certificate was read from, if that token is
  // still in its slot; `info` gets its current information.
  core::Resultado<std::shared_ptr<EstadoToken>> estadoDoToken(const IdToken& id,
                                                              CK_TOKEN_INFO& info) {
    const auto chave = std::make_pair(id.modulo, id.slot);
    const CK_RV rv = id.modulo->C_GetTokenInfo(id.slot, &info);
    if (rv != CKR_OK || !id.mesmoToken(info)) {
      std::shared_ptr<EstadoToken> velho;
      {
        std::lock_guard t(mu_);
        if (auto it = tokens_.find(chave); it != tokens_.end()) {
          velho = std::move(it->second);
          tokens_.erase(it);
        }
      }
      if (velho) {
        std::lock_guard t(velho->mu);
        soltarSessao(*velho);
      }
      return falhou(kTokenRemovido, "token removido");
    }
    std::shared_ptr<EstadoToken> velho, atual;
    {
      std::lock_guard t(mu_);
      auto& e = tokens_[chave];
      if (e && !(e->id == id)) velho = std::move(e);
      if (!e) e = std::make_shared<EstadoToken>(id);
      atual = e;
    }
    if (velho) {
      std::lock_guard t(velho->mu);
      soltarSessao(*velho);
    }
    return atual;
  }

  // Cancelled prompts so far; a call that then waits for a prompt to end
  // takes its cancel as its own (see obterPin).
  static std::uint64_t cancelamentos(EstadoToken& estado) {
    std::lock_guard t(estado.mu);
    return estado.cancelamentos;
  }

  // The PIN for the token, asked "to <finalidade>": nullopt when the token
  // has a PIN pad of its own. Needs estado.login (one prompt at a time per
  // token), not estado.mu. `desde` is cancelamentos() from before waiting
  // for estado.login.
  core::Resultado<std::optional<pin::Pin>> obterPin(EstadoToken& estado, std::uint64_t desde,
                                                    std::string_view finalidade) {
    std::string erroAnterior;
    {
      std::lock_guard t(estado.mu);
      // A prompt ended while this call waited, and the user said no to it.
      if (estado.cancelamentos != desde) {
        return falhou(kPinCancelado, "pedido de PIN cancelado pelo usuário");
      }
      erroAnterior = estado.erroAnterior;
    }
    // The flags of now: a PIN may have been locked since.
    CK_TOKEN_INFO info{};
    if (CK_RV rv = estado.id.modulo->C_GetTokenInfo(estado.id.slot, &info); rv != CKR_OK) {
      return falhou(rv);
    }
    if ((info.flags & CKF_USER_PIN_LOCKED) != 0) {
      return falhou(kPinBloqueado, "PIN bloqueado no token");
    }
    if ((info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) return std::nullopt;
    auto pin = fonte_(pin::Pedido{
        fmt::format("Digite o PIN do token \"{}\" para {}.", semBrancos(info.label), finalidade),
        erroAnterior});
    if (!pin) {
      core::Erro e = erroDoPin(pin.error());
      if (static_cast<Status>(e.codigo()) == kPinCancelado) {
        std::lock_guard t(estado.mu);
        ++estado.cancelamentos;
      }
      return std::unexpected(std::move(e));
    }
    return std::optional<pin::Pin>(std::move(*pin));
  }

  // Keeps what a login's outcome says for the next prompt. Needs estado.mu.
  static void anotarLogin(EstadoToken& estado, CK_RV rv) {
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
      estado.erroAnterior.clear();
    } else if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE) {
      CK_TOKEN_INFO depois{};
      const bool ultima = estado.id.modulo->C_GetTokenInfo(estado.id.slot, &depois) == CKR_OK &&
                          (depois.flags & CKF_USER_PIN_FINAL_TRY) != 0;
      estado.erroAnterior =
          ultima ? "PIN incorreto — resta uma tentativa antes do bloqueio" : "PIN incorreto";
    }
  }

  // Logs the token in unless its session already is.
  core::Resultado<void> entrar(EstadoToken& estado, const std::string& quem) {
    const std::uint64_t desde = cancelamentos(estado);
    std::lock_guard umPorVez(estado.login);
    {
      std::lock_guard t(estado.mu);
      CK_SESSION_INFO sessaoInfo{};
      TRY(sessao(estado, sessaoInfo));
      if (logado(sessaoInfo)) return {};
    }
    // Wiped when this function returns, right after the login.
    const std::optional<pin::Pin> pin =
        TRY(obterPin(estado, desde, fmt::format("usar o certificado de {}", quem)));
    std::lock_guard t(estado.mu);
    const CK_RV rv = pin ? entrarNaSessao(estado, const_cast<CK_UTF8CHAR*>(pin->bytes().data()),
                                          pin->bytes().size())
                         : entrarNaSessao(estado, nullptr, 0);
    anotarLogin(estado, rv);
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return {};
    if (sessaoPerdida(rv)) soltarSessao(estado);
    return falhou(rv);
  }

  // C_Login on the token's session, opened anew if it was dropped meanwhile.
  // Needs estado.mu.
  static CK_RV entrarNaSessao(EstadoToken& estado, CK_UTF8CHAR* pin, std::size_t tamanho) {
    CK_SESSION_INFO info{};
    auto s = sessao(estado, info);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    return estado.id.modulo->C_Login(*s, CKU_USER, pin, tamanho);
  }

  // The certificate's private key on its token: the one with the same
  // CKA_ID and, when asked or when it must choose, the same public key.
  struct ChaveAchada {
    CK_OBJECT_HANDLE objeto;
    std::uint64_t geracao;  // of the session it was found in
    bool pinACadaUso;
  };
  core::Resultado<ChaveAchada> acharChave(EstadoToken& estado, const CertToken& cert,
                                          const ChavePublica& publica, std::uint32_t flags) {
    std::lock_guard t(estado.mu);
    CK_SESSION_INFO info{};
    const CK_SESSION_HANDLE s = TRY(sessao(estado, info));
    CK_FUNCTION_LIST* f = estado.id.modulo;
    CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY;
    std::vector<CK_OBJECT_HANDLE> candidatas;
    CK_RV rv = CKR_OK;
    if (!cert.ckaId.empty()) {
      CK_ATTRIBUTE modelo[] = {
          {CKA_CLASS, &classe, sizeof classe},
          {CKA_ID, const_cast<std::uint8_t*>(cert.ckaId.data()), cert.ckaId.size()}};
      rv = buscar(f, s, modelo, candidatas);
    }
    const bool porId = !candidatas.empty();
    if (rv == CKR_OK && !porId) {
      // Some tokens give the certificate and its key different ids.
      CK_ATTRIBUTE modelo[] = {{CKA_CLASS, &classe, sizeof classe}};
      rv = buscar(f, s, modelo, candidatas);
    }
    if (rv != CKR_OK) {
      if (sessaoPerdida(rv)) soltarSessao(estado);
      return falhou(rv);
    }
    const bool comparar = (flags & kAdquirirCompararChave) != 0 || candidatas.size() > 1 || !porId;
    // A key whose point the token hides matches by its curve alone, which says
    // nothing about which key it is: taken only when the token itself ties it
    // to the certificate (its id) and no other key has that id.
    const bool soCurva = porId && candidatas.size() == 1;
    for (CK_OBJECT_HANDLE k : candidatas) {
      if (!comparar || confere(f, s, k, publica, soCurva)) {
        const auto sempre = deBytes<CK_BBOOL>(atributo(f, s, k, CKA_ALWAYS_AUTHENTICATE));
        return ChaveAchada{k, estado.geracao, sempre == CK_TRUE};
      }
    }
    if (porId) {
      return falhou(kChaveDiferente, "a chave privada do token não corresponde ao certificado");
    }
    return falhou(kSemChave, "chave privada do certificado não encontrada no token");
  }

  // Whether private key `k` belongs to the certificate's public key.
  static bool confere(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k,
                      const ChavePublica& publica, bool soCurva) {
    constexpr CK_ATTRIBUTE_TYPE kLidos[] = {CKA_KEY_TYPE, CKA_MODULUS,   CKA_PUBLIC_EXPONENT,
                                            CKA_EC_POINT, CKA_EC_PARAMS, CKA_ID};
    auto v = atributos(f, s, k, kLidos);
    const auto tipo = deBytes<CK_KEY_TYPE>(v[0]);
    if (!publica.ec) {
      // The modulus names the key; some tokens keep no public exponent on
      // the private key.
      return tipo == CKK_RSA && v[1] &&
             std::ranges::equal(semZeros(*v[1]), semZeros(publica.modulo)) &&
             (!v[2] || std::ranges::equal(semZeros(*v[2]), semZeros(publica.expoente)));
    }
    if (tipo != CKK_EC) return false;
    // The point is the public key's; some modules show it on the private key too.
    std::optional<Bytes> ponto = std::move(v[3]);
    if (!ponto && v[5]) {
      CK_OBJECT_CLASS classe = CKO_PUBLIC_KEY;
      CK_ATTRIBUTE modelo[] = {{CKA_CLASS, &classe, sizeof classe},
                               {CKA_ID, v[5]->data(), v[5]->size()}};
      std::vector<CK_OBJECT_HANDLE> publicas;
      if (buscar(f, s, modelo, publicas) == CKR_OK) {
        for (CK_OBJECT_HANDLE p : publicas) {
          if ((ponto = atributo(f, s, p, CKA_EC_POINT))) break;
        }
      }
    }
    if (ponto) return pontoEC(std::move(*ponto)) == publica.ponto;
    // Without a point anywhere, the curve is all there is to compare.
    return soCurva && v[4] && !publica.parametros.empty() && *v[4] == publica.parametros;
  }

  const FontePin fonte_;
  const Modulos modulos_;

  std::mutex mu_;  // guards the tables below; never held across a call into a module
  std::uintptr_t proximoHandle_ = 1;
  std::unordered_map<Store, std::shared_ptr<const Foto>> stores_;
  std::unordered_map<Contexto, EntradaContexto> contextos_;
  std::unordered_map<Chave, std::shared_ptr<const ChaveToken>> chaves_;
  std::map<std::pair<CK_FUNCTION_LIST*, CK_SLOT_ID>, std::shared_ptr<EstadoToken>> tokens_;
};

}  // namespace

std::shared_ptr<Api> pkcs11(FontePin fonte) {
  return std::make_shared<ApiPkcs11>(std::move(fonte));
}

std::shared_ptr<Api> internal::pkcs11DeModulos(FontePin fonte,
                                               std::vector<CK_FUNCTION_LIST*> modulos) {
  return std::make_shared<ApiPkcs11>(std::move(fonte), std::move(modulos));
}

void interromperPedidosDePin() { pin::Interromper(); }

std::shared_ptr<Api> sistema() {
  static std::mutex mu;
  static std::weak_ptr<Api> atual;  // guarded by mu
  std::lock_guard t(mu);
  if (auto a = atual.lock()) return a;
  auto a = pkcs11(pin::Pedir);
  atual = a;
  return a;
}

}  // namespace orvalis::platform::certstore
