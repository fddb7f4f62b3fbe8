// The configuration page in a window of the agent's own, one at a time:
// asking again while it is open brings it to the front. Where no embedded
// browser can be made, the page opens in the default browser instead, at the
// signing service's HTTPS address, which serves the same page. Either way the
// port's listener must be this user's, or nothing opens and a box says why.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "core/erro.hpp"
#include "platform/configwindow/configwindow.hpp"
#include "platform/winui/winui.hpp"

namespace orvalis::configwindow {

inline constexpr std::string_view kTitulo = "Assinador Orvalis — Configurações";

// Succeeds when the listener at 127.0.0.1:<porta> belongs to this OS user.
// Any user may listen on the loopback: a program of another user that took
// the UI port before the agent would otherwise fill the agent's own window
// (its title, its icon) with a page of its making, one that may ask for a
// PFX and its password or leave a service worker that outlives it. Connects
// once and asks the platform who holds the other end; blocks at most ~2 s.
core::Resultado<void> PaginaDoUsuario(const std::string& porta);

// What the window reaches outside itself; the defaults are the system's.
// The facilities are never null and must outlive the Controle.
struct Dependencias {
  platform::configwindow::Api* janelas = &platform::configwindow::DoSistema();
  platform::winui::Api* ui = &platform::winui::DoSistema();
  // Whether the page at 127.0.0.1:<porta> may fill the window or the default
  // browser: asked for the UI port before a window is made, and for the
  // signing port before the browser is sent there.
  std::function<core::Resultado<void>(const std::string& porta)> conferirPagina = PaginaDoUsuario;
  // Where the browser keeps its data; empty: its default.
  std::string pastaDados;
  // The window's icon (ICO bytes, living as long as the program); empty: none.
  std::string_view icone;
};

// One window's state: the open flag and the window's handle.
class Controle {
 public:
  explicit Controle(Dependencias d = {}) : deps_(std::move(d)) {}
  // Waits for the task of a window still open.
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
  // A page not shown because its port failed the check: the log and the user are told.
  void recusar(const core::Erro& motivo);

  const Dependencias deps_;
  mutable std::mutex mu_;
  bool aberta_ = false;        // guarded by mu_: from Abrir until the task ends
  std::uintptr_t janela_ = 0;  // guarded by mu_: the open window, 0 otherwise
  // Tasks run detached: the agent's own Controle lives as long as the process
  // and nothing would join its last one. These let the destructor wait.
  int tarefas_ = 0;                   // guarded by mu_: tasks not yet ended
  std::condition_variable terminou_;  // a task ended
};

// The agent's own window, over the system's facilities.
void Abrir(const config::Config& cfg);

}  // namespace orvalis::configwindow
