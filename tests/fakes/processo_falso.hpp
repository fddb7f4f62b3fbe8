// The running executable and the start of programs, as a test scripts them:
// the executable's path (or the failure to find it) is given, and each start
// is recorded and, when asked, also made for real.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/erro.hpp"
#include "platform/processo/processo.hpp"

namespace orvalis::teste {

struct ChamadaIniciar {
  std::string programa;
  std::string pasta;
  std::vector<platform::VariavelDeAmbiente> extras;
};

// Safe from any thread.
class ProcessoFalso final : public platform::processo::Api {
 public:
  explicit ProcessoFalso(std::string executavel) : executavel_(std::move(executavel)) {}

  // What CaminhoExecutavel answers from now on.
  void responderExecutavel(core::Resultado<std::string> r) {
    std::lock_guard l(mu_);
    executavel_ = std::move(r);
  }
  // From now on each start is also made by the system, whose answer is returned.
  void iniciarDeVerdade() {
    std::lock_guard l(mu_);
    deVerdade_ = true;
  }
  std::vector<ChamadaIniciar> iniciados() const {
    std::lock_guard l(mu_);
    return iniciados_;
  }

  core::Resultado<std::string> CaminhoExecutavel() override {
    std::lock_guard l(mu_);
    return executavel_;
  }
  core::Resultado<void> IniciarProcesso(
      const std::string& programa, const std::string& pasta,
      std::span<const platform::VariavelDeAmbiente> extras) override {
    bool deVerdade = false;
    {
      std::lock_guard l(mu_);
      iniciados_.push_back({programa, pasta, {extras.begin(), extras.end()}});
      deVerdade = deVerdade_;
    }
    if (!deVerdade) return {};
    return platform::processo::DoSistema().IniciarProcesso(programa, pasta, extras);
  }

 private:
  mutable std::mutex mu_;
  core::Resultado<std::string> executavel_;  // guarded by mu_
  bool deVerdade_ = false;                   // guarded by mu_
  std::vector<ChamadaIniciar> iniciados_;    // guarded by mu_
};

}  // namespace orvalis::teste
