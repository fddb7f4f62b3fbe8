// A single-instance guard whose outcomes a test scripts, and which records
// each call in order ("tomar <nome>", "esperar <id> <limite em ms>"), for the
// rule above the platform layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/erro.hpp"
#include "platform/singleinstance/singleinstance.hpp"

namespace orvalis::teste {

// Safe from any thread.
class GuardaFalsa final : public platform::singleinstance::Api {
 public:
  // What TomarGuarda answers, and whether the predecessor ends within the wait.
  explicit GuardaFalsa(core::Resultado<platform::singleinstance::Guarda> resultado,
                       bool predecessorTermina = true)
      : resultado_(std::move(resultado)), termina_(predecessorTermina) {}

  std::vector<std::string> chamadas() const {
    std::lock_guard l(mu_);
    return chamadas_;
  }

  core::Resultado<platform::singleinstance::Guarda> TomarGuarda(std::string_view nome) override {
    std::lock_guard l(mu_);
    chamadas_.push_back("tomar " + std::string(nome));
    return resultado_;
  }
  bool EsperarFimDoProcesso(std::uint32_t id, std::chrono::milliseconds limite) override {
    std::lock_guard l(mu_);
    chamadas_.push_back("esperar " + std::to_string(id) + " " + std::to_string(limite.count()));
    return termina_;
  }

 private:
  mutable std::mutex mu_;
  const core::Resultado<platform::singleinstance::Guarda> resultado_;
  const bool termina_;
  std::vector<std::string> chamadas_;  // guarded by mu_
};

}  // namespace orvalis::teste
