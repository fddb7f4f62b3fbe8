#include <map>
#include <mutex>

#include "platform/winui/janela.hpp"
#include "platform/winui/janela_linux.hpp"

namespace orvalis::platform::winui {

namespace {

// Both live as long as the process: a window's thread may still register or
// forget its window while the process exits, after static destructors ran.
std::mutex& mu = *new std::mutex;
// Guarded by mu, which is also held while one is raised.
std::map<JanelaNativa, std::function<void()>>& registradas() {
  static auto* m = new std::map<JanelaNativa, std::function<void()>>;
  return *m;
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

}  // namespace orvalis::platform::winui
