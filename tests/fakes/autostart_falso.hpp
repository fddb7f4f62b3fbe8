// An in-memory start-at-login registration whose failures a test scripts, and
// which counts every call, for the code above the platform layer.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/erro.hpp"
#include "platform/autostart/autostart.hpp"

namespace orvalis::teste {

// Safe from any thread.
class AutostartFalso final : public platform::autostart::Api {
 public:
  explicit AutostartFalso(bool registrado = false) : registrado_(registrado) {}

  // Each later call of that operation fails with `erro` and changes nothing.
  void falharHabilitar(std::string erro) { set(falhaHabilitar_, std::move(erro)); }
  void falharDesabilitar(std::string erro) { set(falhaDesabilitar_, std::move(erro)); }

  bool registrado() const { return ler(registrado_); }
  int habilitacoes() const { return ler(habilitacoes_); }
  int desabilitacoes() const { return ler(desabilitacoes_); }
  int limpezas() const { return ler(limpezas_); }

  core::Resultado<void> Habilitar() override { return mudar(true); }
  core::Resultado<void> Desabilitar() override { return mudar(false); }
  bool EstaHabilitado() override { return registrado(); }
  void LimparRestos() override {
    std::lock_guard trava(mu_);
    ++limpezas_;
  }

 private:
  core::Resultado<void> mudar(bool habilitar) {
    std::lock_guard trava(mu_);
    ++(habilitar ? habilitacoes_ : desabilitacoes_);
    if (const auto& f = habilitar ? falhaHabilitar_ : falhaDesabilitar_) {
      return std::unexpected(core::Erro(*f));
    }
    registrado_ = habilitar;
    return {};
  }
  void set(std::optional<std::string>& campo, std::string valor) {
    std::lock_guard trava(mu_);
    campo = std::move(valor);
  }
  template <typename T>
  T ler(const T& campo) const {
    std::lock_guard trava(mu_);
    return campo;
  }

  mutable std::mutex mu_;
  bool registrado_;                              // guarded by mu_
  int habilitacoes_ = 0, desabilitacoes_ = 0;    // guarded by mu_
  int limpezas_ = 0;                             // guarded by mu_
  std::optional<std::string> falhaHabilitar_;    // guarded by mu_
  std::optional<std::string> falhaDesabilitar_;  // guarded by mu_
};

}  // namespace orvalis::teste
