#include <map>
#include <mutex>

#include "platform/janela.hpp"
#include "platform/janela_linux.hpp"

namespace orvalis::platform {

namespace {

std::mutex mu;
// Guarded by mu, which is also held while one is raised.
std::map<JanelaNativa, std::function<void()>>& registradas() {
  static std::map<JanelaNativa, std::function<void()>> m;
  return m;
}

}  // namespace

void registrarJanela(JanelaNativa janela, std::function<void()> trazer) {
  std::lock_guard l(mu);
  registradas()[janela] = std::move(trazer);
}

void esquecerJanela(JanelaNativa janela) {
  std::lock_guard l(mu);
  registradas().erase(janela);
}

void trazerParaFrente(JanelaNativa janela) {
  std::lock_guard l(mu);
  // Unknown: closed since it was asked for.
  if (auto i = registradas().find(janela); i != registradas().end()) i->second();
}

}  // namespace orvalis::platform
