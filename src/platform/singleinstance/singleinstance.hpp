// The single-instance guard: one agent per login session.
//
// Windows: the named mutex "Local\<nome>" (the "Local\" prefix scopes it to
// the logon session). Linux: an exclusive flock on "<nome>" in
// $XDG_RUNTIME_DIR, the session's own folder; without it, on
// "<tmp>/<nome>-<uid>", opened without following links, mode 0600, and
// refused when another user owns it. Either way the guard is held until the
// process ends and released by the system then, a crash included; nothing is
// ever inherited by a started process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/erro.hpp"

namespace orvalis::platform::singleinstance {

enum class Guarda {
  Tomada,          // this process holds it now
  OutraInstancia,  // another process of this session holds it
};

// Any thread may call either operation (fakes for tests must allow the same).
class Api {
 public:
  virtual ~Api() = default;

  // Takes the guard named `nome`. A failure (no folder, a file of another
  // user, …) is an error; the caller decides what it means.
  virtual core::Resultado<Guarda> TomarGuarda(std::string_view nome) = 0;

  // Waits until the process `id` has ended, for at most `limite`. True when it
  // has ended or never existed; false when it still runs at the limit, or when
  // the wait itself fails.
  virtual bool EsperarFimDoProcesso(std::uint32_t id, std::chrono::milliseconds limite) = 0;
};

// The system's guard; lives as long as the process.
Api& DoSistema();

}  // namespace orvalis::platform::singleinstance
