// One agent per login session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/erro.hpp"
#include "platform/singleinstance/singleinstance.hpp"

namespace orvalis::singleinstance {

// The guard's name; on Windows the mutex "Local\OrvalisAssinador.InstanciaUnica".
inline constexpr std::string_view kNomeGuarda = "OrvalisAssinador.InstanciaUnica";

// How long a process started by the self-update waits for the one that started it.
inline constexpr std::chrono::milliseconds kEsperaPredecessor{10'000};

// What Garantir uses; the defaults are the system's, tests replace them.
struct Opcoes {
  std::function<core::Resultado<platform::Guarda>(std::string_view nome)> tomar =
      platform::tomarGuarda;
  // The process whose self-update started this one, if any.
  std::function<std::optional<std::uint32_t>()> predecessor;
  std::function<bool(std::uint32_t, std::chrono::milliseconds)> esperarFim =
      platform::esperarFimDoProcesso;
  std::chrono::milliseconds espera = kEsperaPredecessor;
};

Opcoes opcoesPadrao();

// Takes the guard for the life of the process. False only when another
// instance holds it; a failure to take it is logged and counts as true, so
// a broken guard never keeps the agent from starting. A process started by
// the self-update first waits for its predecessor to end.
bool Garantir(const Opcoes& opcoes = opcoesPadrao());

}  // namespace orvalis::singleinstance
