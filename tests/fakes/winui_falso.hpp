// The desktop's small services in memory: message boxes, opened addresses and
// folders and the windows brought forward are recorded; the openers fail when
// a test says so. Nothing is shown or started.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/erro.hpp"
#include "platform/winui/winui.hpp"

namespace orvalis::teste {

struct CaixaMostrada {
  std::string titulo, texto;
  bool operator==(const CaixaMostrada&) const = default;
};

// Safe from any thread; every reader returns a copy taken under the lock.
class WinuiFalso final : public platform::winui::Api {
 public:
  // From now on AbrirURL and AbrirPasta fail with `erro` (nullopt: succeed);
  // they are recorded either way.
  void falharAberturas(std::optional<std::string> erro) {
    std::lock_guard l(mu_);
    falha_ = std::move(erro);
  }

  std::vector<CaixaMostrada> caixas() const { return ler(caixas_); }
  std::vector<std::string> urls() const { return ler(urls_); }
  std::vector<std::string> pastas() const { return ler(pastas_); }
  std::vector<platform::winui::JanelaNativa> trazidas() const { return ler(trazidas_); }

  void MostrarMensagem(std::string_view titulo, std::string_view texto) override {
    std::lock_guard l(mu_);
    caixas_.push_back({std::string(titulo), std::string(texto)});
  }
  core::Resultado<void> AbrirURL(const std::string& url) override { return abrir(urls_, url); }
  core::Resultado<void> AbrirPasta(const std::string& pasta) override {
    return abrir(pastas_, pasta);
  }
  void TrazerParaFrente(platform::winui::JanelaNativa janela) override {
    std::lock_guard l(mu_);
    trazidas_.push_back(janela);
  }

 private:
  core::Resultado<void> abrir(std::vector<std::string>& abertos, const std::string& alvo) {
    std::lock_guard l(mu_);
    abertos.push_back(alvo);
    if (falha_) return std::unexpected(core::Erro(*falha_));
    return {};
  }
  template <typename T>
  T ler(const T& campo) const {
    std::lock_guard l(mu_);
    return campo;
  }

  mutable std::mutex mu_;
  std::vector<CaixaMostrada> caixas_;                    // guarded by mu_
  std::vector<std::string> urls_, pastas_;               // guarded by mu_
  std::vector<platform::winui::JanelaNativa> trazidas_;  // guarded by mu_
  std::optional<std::string> falha_;                     // guarded by mu_
};

}  // namespace orvalis::teste
