// An in-memory certificate store and key provider whose every outcome a test
// scripts, and which records every call, so each path of the code above the
// platform layer can be exercised and its handle bookkeeping checked.
//
// Each reference is its own handle (a duplicate gets a new number, unlike
// Windows), so a handle freed twice, or used after it was freed, is caught:
// such a call counts in usosInvalidos() and fails as Windows would.
// Thread-safe: a test may block a signature on one thread and inspect or
// release it from another.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codificacao.hpp"
#include "core/erro.hpp"
#include "platform/certstore/certstore.hpp"

namespace orvalis::teste {

namespace cs = platform::certstore;

// What NCrypt answers for handles it does not know and buffers too small.
inline constexpr cs::Status kHandleInvalido = 0x80090026;    // NTE_INVALID_HANDLE
inline constexpr cs::Status kBufferPequeno = 0x80090028;     // NTE_BUFFER_TOO_SMALL
inline constexpr std::uint32_t kErroArgumentoInvalido = 87;  // ERROR_INVALID_PARAMETER

enum class TipoPadding { Nenhum, PKCS1, PSS, Desconhecido };

struct ChamadaAdquirir {
  std::size_t certificado;  // position in the store
  std::uint32_t flags;
};

struct ChamadaAssinatura {
  std::size_t certificado;  // whose key signs
  TipoPadding padding;      // read from the record the flags name
  std::string algoritmo;    // the record's pszAlgId ("" without a record)
  std::uint32_t cbSalt;     // PSS only, else 0
  core::Bytes digest;
  bool saidaNula;  // the output pointer was null
  std::uint32_t tamanhoSaida;
  std::uint32_t flags;
};

// How the NCryptSignHash calls answer.
struct RoteiroAssinatura {
  cs::Status statusConsulta = 0;                   // the size query's status
  std::optional<std::uint32_t> tamanhoConsulta{};  // the size it reports; default: the signature's
  cs::Status statusAssinatura = 0;                 // the second call's status
  std::optional<std::uint32_t> escritos{};  // bytes it reports written; default: the signature's
  core::Bytes assinatura{};                 // the bytes written
  // When set, makes the signature from the call instead of `assinatura`.
  std::function<core::Bytes(const ChamadaAssinatura&)> gerar{};
};

struct Contagem {
  int aberturas = 0;
  int fechamentos = 0;
  int duplicacoes = 0;
  int liberacoes =
      0;  // CertFreeCertificateContext calls (the enumeration's own releases not counted)
  int chavesAdquiridas = 0;
  int chavesLiberadas = 0;
  bool operator==(const Contagem&) const = default;
};

class CertStoreFalso final : public cs::Api {
 public:
  // --- The script. ---

  // Appends a certificate (any bytes) to the store; returns its position.
  std::size_t adicionar(core::Bytes der) {
    std::lock_guard t(mu_);
    certificados_.push_back(std::move(der));
    return certificados_.size() - 1;
  }
  void falharAbertura(std::uint32_t codigo, std::string texto) {
    std::lock_guard t(mu_);
    falhaAbrir_ = Falha{codigo, std::move(texto)};
  }
  void falharChave(std::size_t certificado, std::uint32_t codigo, std::string texto) {
    std::lock_guard t(mu_);
    falhasChave_[certificado] = Falha{codigo, std::move(texto)};
  }
  void roteirizar(RoteiroAssinatura r) {
    std::lock_guard t(mu_);
    roteiro_ = std::move(r);
  }

  // From now on the signing calls with an output buffer (the ones a PIN
  // dialog holds up) wait until liberarAssinatura().
  void bloquearAssinatura() {
    std::lock_guard t(mu_);
    bloqueada_ = true;
  }
  // Whether `n` signing calls came to wait before the guard ran out: a request
  // that never arrives fails the test instead of hanging it.
  [[nodiscard]] bool esperarAssinaturaBloqueada(
      std::size_t n = 1, std::chrono::seconds guarda = std::chrono::seconds(120)) {
    std::unique_lock t(mu_);
    return mudou_.wait_for(t, guarda, [&] { return static_cast<std::size_t>(esperando_) >= n; });
  }
  void liberarAssinatura() {
    {
      std::lock_guard t(mu_);
      bloqueada_ = false;
    }
    mudou_.notify_all();
  }

  // --- What happened. ---

  Contagem contagem() const {
    std::lock_guard t(mu_);
    return contagem_;
  }
  std::vector<std::string> nomesAbertos() const {
    std::lock_guard t(mu_);
    return nomesAbertos_;
  }
  std::vector<ChamadaAdquirir> chamadasAdquirir() const {
    std::lock_guard t(mu_);
    return chamadasAdquirir_;
  }
  std::vector<ChamadaAssinatura> chamadasAssinatura() const {
    std::lock_guard t(mu_);
    return chamadasAssinatura_;
  }
  // Handles still held: stores not closed, context references not freed,
  // keys not freed.
  std::size_t storesAbertos() const {
    std::lock_guard t(mu_);
    return stores_.size();
  }
  std::size_t contextosVivos() const {
    std::lock_guard t(mu_);
    return contextos_.size();
  }
  std::size_t chavesVivas() const {
    std::lock_guard t(mu_);
    return chaves_.size();
  }
  // Calls with a handle that was never given or was already released.
  int usosInvalidos() const {
    std::lock_guard t(mu_);
    return usosInvalidos_;
  }
  // Nothing held and nothing misused.
  bool tudoLiberado() const {
    std::lock_guard t(mu_);
    return stores_.empty() && contextos_.empty() && chaves_.empty() && usosInvalidos_ == 0;
  }

  // --- The interface. ---

  core::Resultado<cs::Store> abrirStore(std::string_view nome) override {
    std::lock_guard t(mu_);
    nomesAbertos_.emplace_back(nome);
    if (falhaAbrir_) {
      return std::unexpected(core::Erro(falhaAbrir_->texto, core::TipoErro::Geral,
                                        static_cast<int>(falhaAbrir_->codigo)));
    }
    ++contagem_.aberturas;
    const cs::Store s = novoHandle();
    stores_.insert(s);
    return s;
  }

  cs::Contexto proximo(cs::Store store, cs::Contexto anterior) override {
    std::lock_guard t(mu_);
    std::size_t indice = 0;
    if (anterior != 0) {
      const auto it = contextos_.find(anterior);
      if (it == contextos_.end()) {
        ++usosInvalidos_;
        return 0;
      }
      indice = it->second + 1;
      contextos_.erase(it);  // the enumeration releases the previous context
    }
    if (!stores_.contains(store)) {
      ++usosInvalidos_;
      return 0;
    }
    if (indice >= certificados_.size()) return 0;
    const cs::Contexto c = novoHandle();
    contextos_[c] = indice;
    return c;
  }

  std::span<const std::uint8_t> bytes(cs::Contexto contexto) override {
    std::lock_guard t(mu_);
    const auto it = contextos_.find(contexto);
    if (it == contextos_.end()) {
      ++usosInvalidos_;
      return {};
    }
    return certificados_[it->second];
  }

  cs::Contexto duplicar(cs::Contexto contexto) override {
    std::lock_guard t(mu_);
    const auto it = contextos_.find(contexto);
    if (it == contextos_.end()) {
      ++usosInvalidos_;
      return 0;
    }
    ++contagem_.duplicacoes;
    const cs::Contexto c = novoHandle();
    contextos_[c] = it->second;
    return c;
  }

  bool liberar(cs::Contexto contexto) override {
    std::lock_guard t(mu_);
    ++contagem_.liberacoes;
    if (contextos_.erase(contexto) == 0) {
      ++usosInvalidos_;
      return false;
    }
    return true;
  }

  bool fecharStore(cs::Store store) override {
    std::lock_guard t(mu_);
    ++contagem_.fechamentos;
    if (stores_.erase(store) == 0) {
      ++usosInvalidos_;
      return false;
    }
    return true;
  }

  core::Resultado<cs::Chave> adquirirChave(cs::Contexto contexto, std::uint32_t flags) override {
    std::lock_guard t(mu_);
    const auto it = contextos_.find(contexto);
    if (it == contextos_.end()) {
      ++usosInvalidos_;
      return std::unexpected(core::Erro("handle inválido", core::TipoErro::Geral,
                                        static_cast<int>(kErroArgumentoInvalido)));
    }
    const std::size_t indice = it->second;
    chamadasAdquirir_.push_back({indice, flags});
    if (const auto f = falhasChave_.find(indice); f != falhasChave_.end()) {
      return std::unexpected(
          core::Erro(f->second.texto, core::TipoErro::Geral, static_cast<int>(f->second.codigo)));
    }
    ++contagem_.chavesAdquiridas;
    const cs::Chave k = novoHandle();
    chaves_[k] = indice;
    return k;
  }

  cs::RespostaAssinatura assinar(cs::Chave chave, const void* infoPadding,
                                 std::span<const std::uint8_t> digest,
                                 std::span<std::uint8_t> saida, std::uint32_t flags) override {
    ChamadaAssinatura chamada{};
    RoteiroAssinatura roteiro;
    {
      std::unique_lock t(mu_);
      const auto it = chaves_.find(chave);
      if (it == chaves_.end()) {
        ++usosInvalidos_;
        return {kHandleInvalido, 0};
      }
      chamada = lerChamada(it->second, infoPadding, digest, saida, flags);
      chamadasAssinatura_.push_back(chamada);
      if (!chamada.saidaNula && bloqueada_) {
        ++esperando_;
        mudou_.notify_all();
        mudou_.wait(t, [&] { return !bloqueada_; });
        --esperando_;
      }
      roteiro = roteiro_;
    }
    const bool consulta = chamada.saidaNula;
    if (consulta && roteiro.statusConsulta != 0) return {roteiro.statusConsulta, 0};
    if (!consulta && roteiro.statusAssinatura != 0) return {roteiro.statusAssinatura, 0};
    // Made outside the lock: the generator is the test's code.
    const core::Bytes assinatura = roteiro.gerar ? roteiro.gerar(chamada) : roteiro.assinatura;
    const auto tamanho = static_cast<std::uint32_t>(assinatura.size());
    if (consulta) return {0, roteiro.tamanhoConsulta.value_or(tamanho)};
    if (assinatura.size() > saida.size()) return {kBufferPequeno, tamanho};
    std::copy(assinatura.begin(), assinatura.end(), saida.begin());
    return {0, roteiro.escritos.value_or(tamanho)};
  }

  cs::Status liberarChave(cs::Chave chave) override {
    std::lock_guard t(mu_);
    ++contagem_.chavesLiberadas;
    if (chaves_.erase(chave) == 0) {
      ++usosInvalidos_;
      return kHandleInvalido;
    }
    return 0;
  }

 private:
  struct Falha {
    std::uint32_t codigo;
    std::string texto;
  };

  // Handles count up from one number shared by every kind, so a handle of
  // one kind passed as another is never mistaken for a live one.
  std::uintptr_t novoHandle() { return ++ultimoHandle_; }

  static std::string utf8(const char16_t* s) {
    std::string r;
    for (; s != nullptr && *s != 0; ++s) r += *s < 0x80 ? static_cast<char>(*s) : '?';
    return r;
  }

  static ChamadaAssinatura lerChamada(std::size_t certificado, const void* infoPadding,
                                      std::span<const std::uint8_t> digest,
                                      std::span<std::uint8_t> saida, std::uint32_t flags) {
    ChamadaAssinatura c{};
    c.certificado = certificado;
    c.digest.assign(digest.begin(), digest.end());
    c.saidaNula = saida.data() == nullptr;
    c.tamanhoSaida = static_cast<std::uint32_t>(saida.size());
    c.flags = flags;
    // As NCrypt does, the flags say which record the pointer is.
    if (infoPadding == nullptr) {
      c.padding = TipoPadding::Nenhum;
    } else if ((flags & cs::kPaddingPss) != 0) {
      const auto* p = static_cast<const cs::bcryptPssPaddingInfo*>(infoPadding);
      c.padding = TipoPadding::PSS;
      c.algoritmo = utf8(p->pszAlgId);
      c.cbSalt = p->cbSalt;
    } else if ((flags & cs::kPaddingPkcs1) != 0) {
      const auto* p = static_cast<const cs::bcryptPkcs1PaddingInfo*>(infoPadding);
      c.padding = TipoPadding::PKCS1;
      c.algoritmo = utf8(p->pszAlgId);
    } else {
      c.padding = TipoPadding::Desconhecido;
    }
    return c;
  }

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable mudou_;
  std::deque<core::Bytes> certificados_;  // deque: spans given out stay valid as it grows
  std::optional<Falha> falhaAbrir_;
  std::map<std::size_t, Falha> falhasChave_;
  RoteiroAssinatura roteiro_;
  bool bloqueada_ = false;
  int esperando_ = 0;

  std::uintptr_t ultimoHandle_ = 0x1000;
  std::set<cs::Store> stores_;
  std::map<cs::Contexto, std::size_t> contextos_;  // live reference -> certificate position
  std::map<cs::Chave, std::size_t> chaves_;        // live key -> certificate position
  int usosInvalidos_ = 0;
  Contagem contagem_;
  std::vector<std::string> nomesAbertos_;
  std::vector<ChamadaAdquirir> chamadasAdquirir_;
  std::vector<ChamadaAssinatura> chamadasAssinatura_;
};

}  // namespace orvalis::teste
