#include "platform/processo/processo.hpp"

namespace orvalis::platform::processo {

namespace {

// Each system's code is in processo_<system>.cpp.
class Sistema final : public Api {
 public:
  core::Resultado<std::string> CaminhoExecutavel() override { return caminhoExecutavel(); }
  core::Resultado<void> IniciarProcesso(const std::string& programa, const std::string& pasta,
                                        std::span<const VariavelDeAmbiente> extras) override {
    return iniciarProcesso(programa, pasta, extras);
  }
};

}  // namespace

Api& DoSistema() {
  static Sistema sistema;
  return sistema;
}

}  // namespace orvalis::platform::processo
