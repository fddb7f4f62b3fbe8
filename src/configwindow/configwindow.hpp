// The configuration page in a window of the agent's own, one at a time:
// asking again while it is open brings it to the front. Where no embedded
// browser can be made, the page opens in the default browser instead, at the
// signing service's HTTPS address, which serves the same page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "platform/navegador.hpp"
#include "winui/winui.hpp"

namespace orvalis::configwindow {

inline constexpr std::string_view kTitulo = "Assinador Orvalis — Configurações";

// What the window reaches outside itself; the defaults are the system's.
struct Dependencias {
  std::function<std::unique_ptr<platform::navegador::Visao>(
      const platform::navegador::Configuracao&)>
      criar = platform::navegador::Criar;
  winui::Operacoes ui = winui::DoSistema();
  // Where the browser keeps its data; empty: its default.
  std::string pastaDados;
  // The window's icon (ICO bytes, living as long as the program); empty: none.
  std::string_view icone;
};

// One window's state: the open flag and the window's handle.
class Controle {
 public:
  explicit Controle(Dependencias d = {}) : deps_(std::move(d)) {}
  // Joins the task of a window still open.
  ~Controle();
  Controle(const Controle&) = delete;
  Controle& operator=(const Controle&) = delete;

  // Returns at once: brings an open window to the front, does nothing while
  // one is being made or the fallback runs, otherwise starts a window task.
  void Abrir(const config::Config& cfg);

  // For tests: whether a window task runs, and the handle it recorded.
  bool aberta() const;
  std::uintptr_t janela() const;

 private:
  // The window task's body.
  void executar(std::string porta, std::string portaUI);

  const Dependencias deps_;
  mutable std::mutex mu_;
  bool aberta_ = false;                  // guarded by mu_: from Abrir until the task ends
  std::uintptr_t janela_ = 0;            // guarded by mu_: the open window, 0 otherwise
  std::shared_ptr<std::thread> tarefa_;  // guarded by mu_: the last task started
};

// The agent's own window, over the system's facilities.
void Abrir(const config::Config& cfg);

}  // namespace orvalis::configwindow
