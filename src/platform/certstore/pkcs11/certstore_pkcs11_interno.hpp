// What the files of the PKCS #11 store share: the translation of return
// values, the object helpers, the certificates' public keys, the state of
// the tokens and the store itself. Each group names the file that defines it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/codificacao.hpp"
#include "core/dono.hpp"
#include "core/erro.hpp"
#include "platform/certstore/certstore.hpp"
#include "platform/certstore/pkcs11/certstore_pkcs11.hpp"

namespace orvalis::platform::certstore::internal {

using core::Bytes;

// ---------------------------------------------------------------------------
// Statuses and errors (erros.cpp).

struct Falha {
  Status status;
  std::string texto;
};

// The session went with its token, or the token with its slot.
bool sessaoPerdida(CK_RV rv);
// The status and text a key provider gives for `rv`.
Falha traduzir(CK_RV rv);
core::Erro erroDe(Falha f);
std::unexpected<core::Erro> falhou(CK_RV rv);
std::unexpected<core::Erro> falhou(Status s, std::string texto);
// A PIN source's failure, as a key provider would report it.
core::Erro erroDoPin(const core::Erro& e);

// ---------------------------------------------------------------------------
// Small PKCS #11 helpers (atributos.cpp).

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
                              CK_ATTRIBUTE_TYPE tipo);

// Several attributes, as atributo reads one, in as few calls as the module allows.
std::vector<std::optional<Bytes>> atributos(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                            CK_OBJECT_HANDLE o,
                                            std::span<const CK_ATTRIBUTE_TYPE> tipos);

template <typename T>
std::optional<T> deBytes(const std::optional<Bytes>& b) {
  T v{};
  if (!b || b->size() != sizeof v) return std::nullopt;
  std::memcpy(&v, b->data(), sizeof v);
  return v;
}

// Every object matching `modelo`.
CK_RV buscar(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, std::span<CK_ATTRIBUTE> modelo,
             std::vector<CK_OBJECT_HANDLE>& saida);

// ---------------------------------------------------------------------------
// Certificates and their public keys, through OpenSSL (chave_publica.cpp).

using X509Dono = core::Dono<X509, X509_free>;

X509Dono lerX509(std::span<const std::uint8_t> der);

// The subject's common name; empty when it has none.
std::string titular(X509* x);

// An INTEGER-like big-endian value without its leading zeros.
std::span<const std::uint8_t> semZeros(std::span<const std::uint8_t> v);

// The bare point of a CKA_EC_POINT, with or without its DER wrapper.
Bytes pontoEC(Bytes v);

// What the certificate's public key says about its private key.
struct ChavePublica {
  bool ec = false;
  Bytes modulo, expoente;   // RSA
  Bytes ponto, parametros;  // EC: the encoded point, the curve's OID in DER
  std::uint32_t tamanhoAssinatura = 0;
};

std::optional<ChavePublica> chavePublica(X509* x);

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

// Token sessions (sessao_token.cpp).
CK_RV mesmoTokenNoSlot(const EstadoToken& estado);
void soltarSessao(EstadoToken& estado);
core::Resultado<CK_SESSION_HANDLE> sessao(EstadoToken& estado, CK_SESSION_INFO& info);
bool logado(const CK_SESSION_INFO& info);

// ---------------------------------------------------------------------------
// The store (certstore_pkcs11.cpp: the registry's modules).

// The modules of the registry, initialised for as long as this lives.
class Modulos {
 public:
  Modulos();
  // Modules someone else initialised and keeps so.
  explicit Modulos(std::vector<CK_FUNCTION_LIST*> dados)
      : todos_(nullptr), uteis_(std::move(dados)) {}
  ~Modulos();
  Modulos(const Modulos&) = delete;
  Modulos& operator=(const Modulos&) = delete;

  const std::vector<CK_FUNCTION_LIST*>& uteis() const { return uteis_; }

 private:
  CK_FUNCTION_LIST** todos_;
  std::vector<CK_FUNCTION_LIST*> uteis_;
};

// The store over a set of modules. Each group of its operations is defined in
// the file named above it.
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

  // listagem.cpp
  core::Resultado<Store> abrirStore(std::string_view nome) override;
  Contexto proximo(Store store, Contexto anterior) override;
  std::span<const std::uint8_t> bytes(Contexto contexto) override;
  Contexto duplicar(Contexto contexto) override;
  bool liberar(Contexto contexto) override;
  bool fecharStore(Store store) override;

  // aquisicao_chave.cpp
  core::Resultado<Chave> adquirirChave(Contexto contexto, std::uint32_t flags) override;

  // assinatura.cpp
  RespostaAssinatura assinar(Chave chave, const void* infoPadding,
                             std::span<const std::uint8_t> digest, std::span<std::uint8_t> saida,
                             std::uint32_t flags) override;
  Status liberarChave(Chave chave) override;

 private:
  std::uintptr_t novoHandle() { return proximoHandle_++; }

  // listagem.cpp
  void soltarContexto(std::unordered_map<Contexto, EntradaContexto>::iterator it);
  void lerModulo(CK_FUNCTION_LIST* f, Foto& foto);

  // sessao_token.cpp
  core::Resultado<std::shared_ptr<EstadoToken>> estadoDoToken(const IdToken& id,
                                                              CK_TOKEN_INFO& info);

  // login.cpp
  static std::uint64_t cancelamentos(EstadoToken& estado);
  core::Resultado<std::optional<pin::Pin>> obterPin(EstadoToken& estado, std::uint64_t desde,
                                                    std::string_view finalidade);
  static void anotarLogin(EstadoToken& estado, CK_RV rv);
  core::Resultado<void> entrar(EstadoToken& estado, const std::string& quem);
  static CK_RV entrarNaSessao(EstadoToken& estado, CK_UTF8CHAR* pin, std::size_t tamanho);

  // aquisicao_chave.cpp
  struct ChaveAchada {
    CK_OBJECT_HANDLE objeto;
    std::uint64_t geracao;  // of the session it was found in
    bool pinACadaUso;
  };
  core::Resultado<ChaveAchada> acharChave(EstadoToken& estado, const CertToken& cert,
                                          const ChavePublica& publica, std::uint32_t flags);
  static bool confere(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k,
                      const ChavePublica& publica, bool soCurva);

  const FontePin fonte_;
  const Modulos modulos_;

  std::mutex mu_;  // guards the tables below; never held across a call into a module
  std::uintptr_t proximoHandle_ = 1;
  std::unordered_map<Store, std::shared_ptr<const Foto>> stores_;
  std::unordered_map<Contexto, EntradaContexto> contextos_;
  std::unordered_map<Chave, std::shared_ptr<const ChaveToken>> chaves_;
  std::map<std::pair<CK_FUNCTION_LIST*, CK_SLOT_ID>, std::shared_ptr<EstadoToken>> tokens_;
};

}  // namespace orvalis::platform::certstore::internal
