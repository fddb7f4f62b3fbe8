// The per-user start-at-login registration. On Windows, the value
// "OrvalisAssinador" under the current user's Run key, holding the quoted
// executable path; elsewhere, the desktop's XDG autostart entry
// "OrvalisAssinador.desktop" in $XDG_CONFIG_HOME/autostart (~/.config/autostart).
//
// No state and no lock: each operation is one short open, act, close, and any
// thread may call any of them (fakes for tests must allow the same). Two
// callers switching at the same moment are not serialised; the last write wins.
#pragma once

#include <string>
#include <string_view>

#include "core/erro.hpp"

namespace orvalis::platform::autostart {

class Api {
 public:
  virtual ~Api() = default;

  // Registers the running executable, by its absolute path and without
  // arguments, replacing any earlier registration. Fails with "localizar
  // caminho do executável: …" when the path is unknown, "abrir chave de
  // inicialização automática: …" when the key (the folder) cannot be created or
  // opened, and with the system's error, as it is, when the write fails.
  virtual core::Resultado<void> Habilitar() = 0;

  // Removes the registration. Nothing registered, or no key (folder) at all, is
  // success; otherwise "abrir chave de inicialização automática: …" or
  // "remover entrada de inicialização automática: …".
  virtual core::Resultado<void> Desabilitar() = 0;

  // Whether a registration counts as present, whichever program it names:
  // Windows, a REG_SZ or REG_EXPAND_SZ value with a non-empty text; XDG, an
  // entry with a non-empty Exec that is not Hidden=true. Failures are false.
  virtual bool EstaHabilitado() = 0;

  // Removes what writes cut short by the end of their process left behind. XDG:
  // the entry's temporary files whose writer no longer runs (a live writer's,
  // in another session, are kept). Windows: nothing, a value is replaced whole.
  // Failures are ignored.
  virtual void LimparRestos() = 0;
};

// The system's registration; lives as long as the process.
Api& DoSistema();

namespace internal {
// XDG: the Exec value for `executavel`, as written in the entry: the path as
// one quoted argument, then escaped for the file's string values.
std::string valorExec(std::string_view executavel);
}  // namespace internal

}  // namespace orvalis::platform::autostart
