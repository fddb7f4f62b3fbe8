// The notification-area icon and its menu.
//
// On Windows, a Shell_NotifyIconW icon owned by a hidden window whose message
// loop runs on the thread that calls Executar. On Linux, a freedesktop
// StatusNotifierItem with its menu over com.canonical.dbusmenu on the session
// bus, with the GLib main loop on the calling thread; without a session bus,
// or with neither a StatusNotifierWatcher nor a display, the same loop runs
// with no icon at all (SemIcone says why) so the agent still serves and ends
// on SIGTERM or SIGINT.
//
// Items are owned by the Bandeja and live as long as it does. Every operation
// may be called from any thread; changes show at once, also while the menu is
// open.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvalis::platform::tray {

class Item {
 public:
  virtual ~Item() = default;
  // `ico`: the bytes of an ICO file; the menu shows its small images. The
  // bytes must stay valid for the life of the Bandeja (the agent's icons are
  // built into the program): they are read when a host first asks.
  virtual void DefinirIcone(std::string_view ico) = 0;
  virtual void Desabilitar() = 0;
  virtual void DefinirTitulo(std::string_view titulo) = 0;
  // Checkbox items only.
  virtual void Marcar() = 0;
  virtual void Desmarcar() = 0;
  // Turns this item into a submenu entry and appends an enabled item to it.
  virtual Item& AdicionarSubitem(std::string_view titulo, std::string_view dica) = 0;
};

class Bandeja {
 public:
  virtual ~Bandeja() = default;

  // Blocks the calling thread in the loop. As soon as the icon and an empty
  // menu exist (at once, without an icon), runs `pronto` once on a thread of
  // its own. After Sair, or when the session ends (Windows: WM_ENDSESSION;
  // Linux: SIGTERM or SIGINT), runs `saida` on the calling thread, and
  // returns once it is done. `pronto` may still be running then: the caller
  // must not let the process end before `pronto` returns. (The Linux back end
  // waits for `pronto` itself, after `saida`, before Executar returns.)
  virtual void Executar(std::function<void()> pronto, std::function<void()> saida) = 0;

  // Why there is no icon ("sem barramento de sessão", …), or nullopt when the
  // icon is shown or will be as soon as a host appears. Known once Executar
  // has started `pronto`.
  virtual std::optional<std::string> SemIcone() const = 0;

  // `ico`: the bytes of an ICO file.
  virtual void DefinirIcone(std::string_view ico) = 0;
  virtual void DefinirDica(std::string_view dica) = 0;
  // Appends to the main menu; the item starts enabled.
  virtual Item& AdicionarItem(std::string_view titulo, std::string_view dica) = 0;
  virtual Item& AdicionarCaixa(std::string_view titulo, std::string_view dica, bool marcado) = 0;
  virtual void AdicionarSeparador() = 0;

  // Waits until one of `itens` is clicked and returns it. A click on an
  // enabled item reaches a caller waiting on that item at that moment and no
  // one else; a click nobody waits for is dropped, not queued. Returns
  // nullptr once Sair was called (also to a caller already waiting).
  virtual Item* EsperarClique(std::span<Item* const> itens) = 0;

  // Removes the icon and ends the loop, which runs `saida`. Only the first call acts.
  virtual void Sair() = 0;
};

// Where the Linux back end sends what it has to say (a host that vanished,
// a D-Bus failure); the platform layer does not write the agent's log.
struct Opcoes {
  std::function<void(std::string_view aviso)> avisar;
};

// The system's notification area, created on the thread that will call Executar.
std::unique_ptr<Bandeja> DoSistema(Opcoes opcoes = {});

}  // namespace orvalis::platform::tray
