// libFuzzer target for the PKCS #11 back end of the certificate store, fed by
// a token module that the input makes up: its slots, tokens and objects
// (certificates, keys, their attributes), and then, call by call, whether the
// module answers as PKCS #11 says or strays (an error code, a value that
// changed between the size query and the read, a length larger than it
// wrote, a token swapped, a buffer-too-small answer with any size). The
// module keeps C's rules: it never writes past a buffer it was given.
// Through the store's Api: list, duplicate and free contexts, acquire keys,
// ask signature sizes and sign. Checked beyond no crash, leak or UB:
// - the listing holds only CKA_VALUE bytes the module gave, never an
//   authority's certificate by its basic constraints;
// - handles behave as the Api says (freed ones refused, contexts counted);
// - a successful signature never claims more bytes than its buffer;
// - C_Login gets exactly the PIN the PIN source gave;
// - when the module kept to PKCS #11, every session the store opened is
//   closed once the store is gone, and no signing operation a signature call
//   started is left active after it.
#include <p11-kit/pkcs11.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/certstore/pkcs11/certstore_pkcs11.hpp"

namespace {

using namespace orvalis;
using namespace orvalis::platform::certstore;
using Bytes = std::vector<std::uint8_t>;
namespace pin = orvalis::platform::pin;

void exigir(bool condicao, const char* o_que) {
  if (condicao) return;
  std::fprintf(stderr, "propriedade violada: %s\n", o_que);
  std::abort();
}

// The input read from the front; zeros once it runs out, so that a module
// whose input has ended answers by the book and every loop ends.
class Fita {
 public:
  Fita(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  std::uint8_t u8() { return i_ < n_ ? d_[i_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
  std::uint64_t u64() { return static_cast<std::uint64_t>(u32()) << 32 | u32(); }
  Bytes bytes(std::size_t n) {
    n = std::min(n, n_ - i_);
    Bytes b(d_ + i_, d_ + i_ + n);
    i_ += n;
    return b;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

// ---------------------------------------------------------------------------
// Certificates made once, whose parts the input can name instead of spelling.

struct Pronto {
  Bytes der, modulo, expoente, ponto, parametros;
};

Bytes bn(const EVP_PKEY* k, const char* nome) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(k, nome, &b) != 1) return {};
  Bytes v(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, v.data());
  BN_free(b);
  return v;
}

Pronto fazer(EVP_PKEY* chave, const char* cn, bool ca, const Bytes& oidCurva) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
  X509_NAME* nome = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, nome);
  X509_set_pubkey(x, chave);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                          ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
  X509_sign(x, chave, EVP_PKEY_get_base_id(chave) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
  Pronto p;
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  p.der.assign(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  p.modulo = bn(chave, OSSL_PKEY_PARAM_RSA_N);
  p.expoente = bn(chave, OSSL_PKEY_PARAM_RSA_E);
  std::size_t m = 0;
  if (EVP_PKEY_get_octet_string_param(chave, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &m) ==
      1) {
    p.ponto.resize(m);
    EVP_PKEY_get_octet_string_param(chave, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, p.ponto.data(), m,
                                    &m);
  }
  p.parametros = oidCurva;
  return p;
}

const std::vector<Pronto>& prontos() {
  static const std::vector<Pronto> v = [] {
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
    EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    const Bytes oid256 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    const Bytes oid384 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
    std::vector<Pronto> r = {
        fazer(rsa, "FULANO DE TAL:12345678901", false, {}),
        fazer(p256, "EMPRESA EXEMPLO LTDA:12345678000199", false, oid256),
        fazer(p384, "CICLANO:98765432100", false, oid384),
        fazer(rsa, "AC EXEMPLO v5", true, {}),
        fazer(ed, "BELTRANO:11122233344", false, {}),
    };
    for (EVP_PKEY* k : {rsa, p256, p384, ed}) EVP_PKEY_free(k);
    return r;
  }();
  return v;
}

// ---------------------------------------------------------------------------
// The made-up module.

struct Atributo {
  bool sensivel = false;
  Bytes valor;
};

struct Objeto {
  std::size_t slot;  // index into Modulo::slots
  std::map<CK_ATTRIBUTE_TYPE, Atributo> atributos;
};

struct Slot {
  CK_SLOT_ID id;
  CK_TOKEN_INFO info;
  bool logado = false;
};

struct Sessao {
  std::size_t slot;
  std::optional<std::vector<CK_OBJECT_HANDLE>> busca;
  std::size_t posicao = 0;
  std::optional<CK_ULONG> assinatura;  // active signing operation: its signature's length
};

struct Modulo {
  Fita* fita = nullptr;
  Bytes pinCerto;
  std::vector<Slot> slots;
  std::vector<Objeto> objetos;  // handle = index + 1
  std::map<CK_SESSION_HANDLE, Sessao> sessoes;
  CK_SESSION_HANDLE proximaSessao = 1;
  // What the store could have learned: every CKA_VALUE given.
  std::set<Bytes> valoresDados;
  // The PIN the source gave last, which C_Login must receive as it is.
  std::optional<Bytes> ultimoPin;
  int desvios = 0;                        // answers off the book, all calls
  int desviosSessao = 0;                  // ... of the calls that open, close or describe sessions
  int desviosOperacao = 0;                // ... of the calls that start or end signing operations
  std::set<CK_SESSION_HANDLE> iniciadas;  // sessions where C_SignInit succeeded

  // Whether this call strays, and how (0: it does not).
  std::uint8_t desvio(int* tambem = nullptr) {
    const std::uint8_t d = fita->u8();
    if (d != 0) {
      ++desvios;
      if (tambem != nullptr) ++*tambem;
    }
    return d;
  }
  CK_RV erro() {
    static constexpr CK_RV kErros[] = {
        CKR_GENERAL_ERROR,         CKR_DEVICE_REMOVED,
        CKR_TOKEN_NOT_PRESENT,     CKR_SESSION_HANDLE_INVALID,
        CKR_DEVICE_ERROR,          CKR_FUNCTION_FAILED,
        CKR_HOST_MEMORY,           CKR_PIN_LOCKED,
        CKR_PIN_INCORRECT,         CKR_FUNCTION_CANCELED,
        CKR_USER_NOT_LOGGED_IN,    CKR_KEY_FUNCTION_NOT_PERMITTED,
        CKR_MECHANISM_INVALID,     CKR_DATA_LEN_RANGE,
        CKR_OBJECT_HANDLE_INVALID, CKR_BUFFER_TOO_SMALL,
        CKR_ATTRIBUTE_SENSITIVE,   CKR_SLOT_ID_INVALID,
    };
    return kErros[fita->u8() % std::size(kErros)];
  }
  Slot* slotPorId(CK_SLOT_ID id) {
    for (Slot& s : slots) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
  Objeto* objeto(CK_OBJECT_HANDLE h) {
    return h >= 1 && h <= objetos.size() ? &objetos[h - 1] : nullptr;
  }
  Sessao* sessao(CK_SESSION_HANDLE h) {
    auto it = sessoes.find(h);
    return it == sessoes.end() ? nullptr : &it->second;
  }
};

Modulo* M = nullptr;  // the module of the input being run

CK_RV fGetSlotList(CK_BBOOL, CK_SLOT_ID_PTR lista, CK_ULONG_PTR n) {
  const CK_ULONG total = M->slots.size();
  switch (M->desvio() % 4) {
    case 1:
      return M->erro();
    case 2:  // more slots than a moment ago
      *n = total + 1 + M->fita->u8();
      return lista == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    case 3:  // a count larger than the list it wrote
      if (lista != nullptr) {
        for (CK_ULONG i = 0; i < std::min(*n, total); ++i) lista[i] = M->slots[i].id;
      }
      *n = M->fita->u64();
      return CKR_OK;
    default:
      break;
  }
  if (lista == nullptr) {
    *n = total;
    return CKR_OK;
  }
  if (*n < total) {
    *n = total;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (CK_ULONG i = 0; i < total; ++i) lista[i] = M->slots[i].id;
  *n = total;
  return CKR_OK;
}

CK_RV fGetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  Slot* s = M->slotPorId(id);
  if (s == nullptr) return CKR_SLOT_ID_INVALID;
  switch (M->desvio() % 4) {
    case 1:
      return M->erro();
    case 2:  // another token in the slot
      *info = s->info;
      info->serialNumber[M->fita->u8() % 16] ^= 1 + M->fita->u8() % 255;
      return CKR_OK;
    case 3:  // the flags changed (PIN locked, last try…)
      *info = s->info;
      info->flags = M->fita->u32();
      return CKR_OK;
    default:
      *info = s->info;
      return CKR_OK;
  }
}

CK_RV fOpenSession(CK_SLOT_ID id, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR h) {
  switch (M->desvio(&M->desviosSessao) % 3) {
    case 1:
      return M->erro();
    case 2:  // a handle it does not keep
      *h = M->fita->u8();
      return CKR_OK;
    default:
      break;
  }
  Slot* s = M->slotPorId(id);
  if (s == nullptr) return CKR_SLOT_ID_INVALID;
  *h = M->proximaSessao++;
  M->sessoes[*h] = Sessao{static_cast<std::size_t>(s - M->slots.data()), {}, 0, {}};
  return CKR_OK;
}

CK_RV fCloseSession(CK_SESSION_HANDLE h) {
  if (M->desvio(&M->desviosSessao) % 2 == 1) return M->erro();
  return M->sessoes.erase(h) == 1 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV fGetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  Sessao* s = M->sessao(h);
  switch (M->desvio(&M->desviosSessao) % 3) {
    case 1:
      return M->erro();
    case 2:  // says another slot
      if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
      *info = CK_SESSION_INFO{M->fita->u8(), CKS_RO_PUBLIC_SESSION, CKF_SERIAL_SESSION, 0};
      return CKR_OK;
    default:
      break;
  }
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  const Slot& slot = M->slots[s->slot];
  *info = CK_SESSION_INFO{slot.id, slot.logado ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION,
                          CKF_SERIAL_SESSION, 0};
  return CKR_OK;
}

bool confere(const Objeto& o, const CK_ATTRIBUTE& a) {
  auto it = o.atributos.find(a.type);
  if (it == o.atributos.end() || it->second.sensivel) return false;
  const Bytes& v = it->second.valor;
  return v.size() == a.ulValueLen && (v.empty() || std::memcmp(v.data(), a.pValue, v.size()) == 0);
}

CK_RV fFindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR modelo, CK_ULONG n) {
  Sessao* s = M->sessao(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (s->busca) return CKR_OPERATION_ACTIVE;
  const std::uint8_t d = M->desvio() % 3;
  if (d == 1) return M->erro();
  s->busca.emplace();
  s->posicao = 0;
  for (std::size_t i = 0; i < M->objetos.size(); ++i) {
    const Objeto& o = M->objetos[i];
    if (o.slot != s->slot) continue;
    // Astray: every object of the token, whatever was asked.
    const bool todos = d == 2;
    if (todos ||
        std::all_of(modelo, modelo + n, [&](const CK_ATTRIBUTE& a) { return confere(o, a); })) {
      s->busca->push_back(i + 1);
    }
  }
  return CKR_OK;
}

CK_RV fFindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR saida, CK_ULONG max, CK_ULONG_PTR n) {
  Sessao* s = M->sessao(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (!s->busca) return CKR_OPERATION_NOT_INITIALIZED;
  switch (M->desvio() % 4) {
    case 1:
      return M->erro();
    case 2: {  // handles it never gave
      const CK_ULONG k = std::min<CK_ULONG>(max, M->fita->u8() % 4);
      for (CK_ULONG i = 0; i < k; ++i) saida[i] = M->fita->u16();
      *n = k;
      return CKR_OK;
    }
    case 3:  // a count larger than the room it was given
      *n = max + 1 + M->fita->u8();
      return CKR_OK;
    default:
      break;
  }
  CK_ULONG k = 0;
  while (k < max && s->posicao < s->busca->size()) saida[k++] = (*s->busca)[s->posicao++];
  *n = k;
  return CKR_OK;
}

CK_RV fFindObjectsFinal(CK_SESSION_HANDLE h) {
  Sessao* s = M->sessao(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (!s->busca) return CKR_OPERATION_NOT_INITIALIZED;
  s->busca.reset();
  if (M->desvio() % 2 == 1) return M->erro();
  return CKR_OK;
}

CK_RV fGetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE ho, CK_ATTRIBUTE_PTR modelo,
                         CK_ULONG n) {
  Sessao* s = M->sessao(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  Objeto* o = M->objeto(ho);
  if (o == nullptr || o->slot != s->slot) return CKR_OBJECT_HANDLE_INVALID;
  const std::uint8_t d = M->desvio() % 5;
  if (d == 1) {
    // These two answer for single attributes, marked unavailable in the
    // template; a module that returned them leaving it untouched would pass
    // its buffers off as values.
    const CK_RV rv = M->erro();
    return rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ? CKR_GENERAL_ERROR
                                                                             : rv;
  }
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_ATTRIBUTE& a = modelo[i];
    auto it = o->atributos.find(a.type);
    if (it == o->atributos.end()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    if (it->second.sensivel) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
      continue;
    }
    Bytes v = it->second.valor;
    if (d == 2) {  // the value changed since the size was asked: longer or shorter
      const std::uint8_t k = M->fita->u8();
      if (k & 0x80) {
        v.resize(v.size() + (k & 0x7F), 0x5A);
      } else {
        v.resize(v.size() - std::min<std::size_t>(v.size(), k));
      }
    }
    if (a.pValue == nullptr) {
      a.ulValueLen = d == 3 ? M->fita->u64() : v.size();  // 3: any size at all
      continue;
    }
    if (a.ulValueLen < v.size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
      continue;
    }
    if (!v.empty()) std::memcpy(a.pValue, v.data(), v.size());
    const CK_ULONG espaco = a.ulValueLen;
    // 4: claims more than it wrote. Within the buffer nobody can tell: what
    // the buffer held past the value then counts as given too.
    a.ulValueLen = d == 4 ? v.size() + 1 + M->fita->u16() : v.size();
    if (a.type == CKA_VALUE && a.ulValueLen <= espaco) {
      const auto* p = static_cast<const std::uint8_t*>(a.pValue);
      M->valoresDados.insert(Bytes(p, p + a.ulValueLen));
    }
  }
  return rv;
}

// The signature length of a key object, as a token would know it.
CK_ULONG tamanhoAssinatura(const Objeto& o) {
  if (auto it = o.atributos.find(CKA_MODULUS); it != o.atributos.end()) {
    const Bytes& m = it->second.valor;
    std::size_t zeros = 0;
    while (zeros < m.size() && m[zeros] == 0) ++zeros;
    if (m.size() > zeros) return m.size() - zeros;
  }
  if (auto it = o.atributos.find(CKA_EC_PARAMS); it != o.atributos.end()) {
    return it->second.valor.size() == 7 ? 96 : 64;
  }
  return 64;
}

CK_RV fLogin(CK_SESSION_HANDLE h, CK_USER_TYPE quem, CK_UTF8CHAR_PTR pin, CK_ULONG n) {
  Sessao* s = M->sessao(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (pin != nullptr) {
    exigir(M->ultimoPin.has_value(), "C_Login com um PIN que a fonte não deu");
    exigir(Bytes(pin, pin + n) == *M->ultimoPin, "C_Login recebeu outro PIN");
    M->ultimoPin.reset();  // each PIN the source gives serves one login
  }
  if (M->desvio() % 2 == 1) return M->erro();
  Slot& slot = M->slots[s->slot];
  if (pin == nullptr) {
    if ((slot.info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0) return CKR_ARGUMENTS_BAD;
  } else if (Bytes(pin, pin + n) != M->pinCerto) {
    return CKR_PIN_INCORRECT;
  }
  if (quem == CKU_CONTEXT_SPECIFIC) return s->assinatura ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
  if (slot.logado) return CKR_USER_ALREADY_LOGGED_IN;
  slot.logado = true;
  return CKR_OK;
}

CK_RV fSignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE k) {
  Sessao* s = M->sessao(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (s->assinatura) return CKR_OPERATION_ACTIVE;
  Objeto* o = M->objeto(k);
  if (o == nullptr || o->slot != s->slot) return CKR_KEY_HANDLE_INVALID;
  if (M->desvio(&M->desviosOperacao) % 2 == 1) return M->erro();
  s->assinatura = tamanhoAssinatura(*o);
  M->iniciadas.insert(h);
  return CKR_OK;
}

CK_RV fSign(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR saida, CK_ULONG_PTR n) {
  Sessao* s = M->sessao(h);
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (!s->assinatura) return CKR_OPERATION_NOT_INITIALIZED;
  const CK_ULONG tamanho = *s->assinatura;
  switch (M->desvio(&M->desviosOperacao) % 4) {
    case 1:
      s->assinatura.reset();
      return M->erro();
    case 2:  // too small, for any size at all; the operation stays
      *n = M->fita->u64();
      return CKR_BUFFER_TOO_SMALL;
    case 3:  // done, claiming more than it wrote
      s->assinatura.reset();
      *n = (saida != nullptr ? *n : 0) + 1 + M->fita->u16();
      return CKR_OK;
    default:
      break;
  }
  if (saida == nullptr) {
    *n = tamanho;
    return CKR_OK;
  }
  if (*n < tamanho) {
    *n = tamanho;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memset(saida, 0x5A, tamanho);
  *n = tamanho;
  s->assinatura.reset();
  return CKR_OK;
}

CK_FUNCTION_LIST lista() {
  CK_FUNCTION_LIST f{};
  f.version = {2, 40};
  f.C_GetSlotList = fGetSlotList;
  f.C_GetTokenInfo = fGetTokenInfo;
  f.C_OpenSession = fOpenSession;
  f.C_CloseSession = fCloseSession;
  f.C_GetSessionInfo = fGetSessionInfo;
  f.C_FindObjectsInit = fFindObjectsInit;
  f.C_FindObjects = fFindObjects;
  f.C_FindObjectsFinal = fFindObjectsFinal;
  f.C_GetAttributeValue = fGetAttributeValue;
  f.C_Login = fLogin;
  f.C_SignInit = fSignInit;
  f.C_Sign = fSign;
  return f;
}

// ---------------------------------------------------------------------------
// The module's contents, from the input.

Bytes ulong(CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

constexpr CK_ATTRIBUTE_TYPE kTipos[] = {
    CKA_VALUE,
    CKA_ID,
    CKA_CERTIFICATE_CATEGORY,
    CKA_TRUSTED,
    CKA_KEY_TYPE,
    CKA_MODULUS,
    CKA_PUBLIC_EXPONENT,
    CKA_EC_POINT,
    CKA_EC_PARAMS,
    CKA_ALWAYS_AUTHENTICATE,
    CKA_CERTIFICATE_TYPE,
    CKA_CLASS,
};

Atributo valor(Fita& f) {
  const std::uint8_t tipo = f.u8();
  const auto& p = prontos()[f.u8() % prontos().size()];
  switch (tipo % 16) {
    case 0:
      return {false, f.bytes(f.u16() % 4096)};
    case 1:
      return {true, {}};
    case 2:
      return {false, p.der};
    case 3:
      return {false, p.modulo};
    case 4: {
      Bytes m = {0};  // an INTEGER's leading zero
      m.insert(m.end(), p.modulo.begin(), p.modulo.end());
      return {false, m};
    }
    case 5:
      return {false, p.expoente};
    case 6:
      return {false, p.ponto};
    case 7: {  // the point in its DER OCTET STRING, short form
      Bytes v = {0x04, static_cast<std::uint8_t>(p.ponto.size())};
      v.insert(v.end(), p.ponto.begin(), p.ponto.end());
      return {false, v};
    }
    case 8: {  // long form
      Bytes v = {0x04, 0x81, static_cast<std::uint8_t>(p.ponto.size())};
      v.insert(v.end(), p.ponto.begin(), p.ponto.end());
      return {false, v};
    }
    case 9:
      return {false, p.parametros};
    case 10:
      return {false, ulong(CKK_RSA)};
    case 11:
      return {false, ulong(CKK_EC)};
    case 12:
      return {false, ulong(f.u32())};
    case 13:
      return {false, {CK_TRUE}};
    case 14:
      return {false, {CK_FALSE}};
    default:
      return {false, {static_cast<std::uint8_t>('A' + (tipo >> 4) % 4)}};  // an id
  }
}

void preencher(Fita& f, Modulo& m) {
  m.pinCerto = f.bytes(f.u8() % 16);
  const std::size_t nSlots = f.u8() % 4;
  for (std::size_t i = 0; i < nSlots; ++i) {
    Slot s{};
    s.id = f.u8();
    std::memset(s.info.label, ' ', sizeof s.info.label);
    std::memset(s.info.serialNumber, ' ', sizeof s.info.serialNumber);
    const Bytes rotulo = f.bytes(f.u8() % 33);
    std::copy(rotulo.begin(), rotulo.end(), s.info.label);
    const Bytes serie = f.bytes(f.u8() % 17);
    std::copy(serie.begin(), serie.end(), s.info.serialNumber);
    s.info.flags = f.u32() ^ CKF_TOKEN_INITIALIZED;  // initialised unless the input says not
    m.slots.push_back(s);
    const std::size_t nObjetos = f.u8() % 8;
    for (std::size_t j = 0; j < nObjetos; ++j) {
      Objeto o{i, {}};
      static constexpr CK_OBJECT_CLASS kClasses[] = {CKO_CERTIFICATE, CKO_PRIVATE_KEY,
                                                     CKO_PUBLIC_KEY, CKO_DATA};
      const CK_OBJECT_CLASS classe = kClasses[f.u8() % 4];
      o.atributos[CKA_CLASS] = {false, ulong(classe)};
      if (classe == CKO_CERTIFICATE) o.atributos[CKA_CERTIFICATE_TYPE] = {false, ulong(CKC_X_509)};
      const std::size_t nAtributos = f.u8() % 10;
      for (std::size_t k = 0; k < nAtributos; ++k) {
        const CK_ATTRIBUTE_TYPE t = kTipos[f.u8() % std::size(kTipos)];
        o.atributos[t] = valor(f);
      }
      m.objetos.push_back(std::move(o));
    }
  }
}

// ---------------------------------------------------------------------------
// The store, driven through its Api.

FontePin fonte(Fita& f) {
  return [&f](const pin::Pedido&) -> core::Resultado<pin::Pin> {
    M->ultimoPin.reset();
    const std::uint8_t r = f.u8() % 6;
    if (r >= 2) {
      static constexpr pin::Falha kFalhas[] = {pin::Falha::Cancelado, pin::Falha::SemPrograma,
                                               pin::Falha::SemTela, pin::Falha::Protocolo};
      return std::unexpected(
          core::Erro("falhou", core::TipoErro::Geral, static_cast<int>(kFalhas[r - 2])));
    }
    const Bytes b = r == 0 ? M->pinCerto : f.bytes(f.u8() % 20);
    pin::Pin p(256);
    for (std::uint8_t c : b) p.acrescentar(c);
    M->ultimoPin = Bytes(p.bytes().begin(), p.bytes().end());
    return p;
  };
}

void assinar(Api& api, Chave chave, bool ec, Fita& f) {
  static const bcryptPkcs1PaddingInfo kPkcs1{u"SHA256"};
  static const bcryptPkcs1PaddingInfo kPkcs1Cru{nullptr};
  static const bcryptPssPaddingInfo kPss{u"SHA256", 32};
  const std::uint8_t escolha = f.u8();
  const void* padding = nullptr;
  std::uint32_t flags = 0;
  if (!ec || (escolha & 0x80) != 0) {
    switch (escolha % 4) {
      case 0:
        padding = &kPkcs1, flags = kPaddingPkcs1;
        break;
      case 1:
        padding = &kPss, flags = kPaddingPss;
        break;
      case 2:
        padding = &kPkcs1Cru, flags = kPaddingPkcs1;
        break;
      default:
        flags = f.u32();
    }
  }
  const Bytes digest(32, 0x11);
  const RespostaAssinatura tamanho = api.assinar(chave, padding, digest, {}, flags);
  const int antes = M->desviosOperacao + M->desviosSessao;
  M->iniciadas.clear();
  std::size_t espaco = tamanho.status == 0 ? tamanho.escritos : 64;
  if (f.u8() % 4 == 3) espaco = espaco / 2;  // too small on purpose
  Bytes saida(espaco + 1);                   // never empty: an empty one asks for the size
  const std::span<std::uint8_t> area(saida.data(), espaco);
  const RespostaAssinatura r = api.assinar(chave, padding, digest, area, flags);
  if (r.status == 0) exigir(r.escritos <= area.size(), "assinatura maior que o buffer");
  if (M->desviosOperacao + M->desviosSessao == antes) {
    for (const CK_SESSION_HANDLE h : M->iniciadas) {
      const Sessao* s = M->sessao(h);
      exigir(s == nullptr || !s->assinatura, "operação de assinatura deixada ativa no token");
    }
  }
}

void usar(Api& api, Fita& f) {
  auto store = api.abrirStore("MY");
  if (!store) return;
  std::vector<Contexto> contextos;
  for (Contexto c = api.proximo(*store, 0); c != 0; c = api.proximo(*store, c)) {
    const auto b = api.bytes(c);
    const Bytes der(b.begin(), b.end());
    exigir(M->valoresDados.count(der) == 1, "certificado listado que o módulo não deu");
    const unsigned char* p = der.data();
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      exigir(X509_check_ca(x) == 0, "certificado de autoridade listado");
      X509_free(x);
    }
    contextos.push_back(api.duplicar(c));
    exigir(contextos.back() != 0, "duplicar um contexto vivo");
  }
  exigir(api.bytes(0).empty() && api.duplicar(0) == 0 && !api.liberar(0), "contexto 0");
  exigir(api.fecharStore(*store), "fechar o store");
  exigir(!api.fecharStore(*store), "fechar o store duas vezes");
  exigir(api.proximo(*store, 0) == 0, "enumerar um store fechado");

  for (std::size_t i = 0; i < contextos.size() && i < 4; ++i) {
    const Contexto c = contextos[i];
    const Bytes der(api.bytes(c).begin(), api.bytes(c).end());
    exigir(!der.empty(), "contexto duplicado perdeu os bytes");
    const std::uint32_t flags =
        (f.u8() & 1) != 0 ? kAdquirirCompararChave | kAdquirirSoNCrypt : kAdquirirSoNCrypt;
    auto chave = api.adquirirChave(c, flags);
    if (chave) {
      const unsigned char* p = der.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      exigir(x != nullptr, "chave adquirida para um certificado ilegível");
      const bool ec = EVP_PKEY_get_base_id(X509_get0_pubkey(x)) == EVP_PKEY_EC;
      X509_free(x);
      for (int k = 1 + f.u8() % 3; k > 0; --k) assinar(api, *chave, ec, f);
      exigir(api.liberarChave(*chave) == 0, "liberar a chave");
      exigir(api.liberarChave(*chave) == kHandleInvalido, "liberar a chave duas vezes");
      const Bytes digest(32, 0);
      std::uint8_t buf[8];
      exigir(api.assinar(*chave, nullptr, digest, buf, 0).status == kHandleInvalido,
             "assinar com chave liberada");
    } else {
      exigir(chave.error().codigo() != 0, "falha de aquisição sem código");
    }
    exigir(api.liberar(c), "liberar o contexto duplicado");
    exigir(!api.liberar(c), "liberar o contexto duas vezes");
  }
  for (std::size_t i = 4; i < contextos.size(); ++i) exigir(api.liberar(contextos[i]), "liberar");
  exigir(!api.adquirirChave(contextos.empty() ? 1 : contextos[0], 0).has_value(),
         "adquirir com contexto liberado");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  (void)prontos();
  Fita fita(dados, tamanho);
  Modulo modulo;
  modulo.fita = &fita;
  preencher(fita, modulo);
  M = &modulo;
  CK_FUNCTION_LIST funcoes = lista();
  {
    auto api = internal::pkcs11DeModulos(fonte(fita), {&funcoes});
    usar(*api, fita);
  }
  if (modulo.desviosSessao == 0) {
    exigir(modulo.sessoes.empty(), "sessão deixada aberta no token");
  }
  M = nullptr;
  ERR_clear_error();
  return 0;
}
