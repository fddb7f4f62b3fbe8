#include <cstdlib>
#include <string_view>

#include "platform/base/pastas.hpp"

namespace orvalis::platform {

namespace {
std::string_view variavel(const char* nome) {
  const char* v = std::getenv(nome);
  return v != nullptr ? std::string_view(v) : std::string_view();
}
}  // namespace

core::Resultado<std::string> pastaConfiguracaoXdg() {
  if (auto v = variavel("XDG_CONFIG_HOME"); !v.empty() && v.front() == '/') return std::string(v);
  if (auto v = variavel("HOME"); !v.empty()) return std::string(v) + "/.config";
  return core::falha("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

core::Resultado<std::string> pastaDadosUsuario() {
  if (auto v = variavel("AppData"); !v.empty()) return std::string(v);
  if (auto r = pastaConfiguracaoXdg()) return r;
  return core::falha("neither $AppData, $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace orvalis::platform
