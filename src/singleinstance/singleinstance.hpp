// One agent per login session: the rule above the platform's guard
// (platform/singleinstance/singleinstance.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/singleinstance/singleinstance.hpp"

namespace orvalis::singleinstance {

// The guard's name; on Windows the mutex "Local\OrvalisAssinador.InstanciaUnica".
inline constexpr std::string_view kNomeGuarda = "OrvalisAssinador.InstanciaUnica";

// How long a process started by the self-update waits for the one that started it.
inline constexpr std::chrono::milliseconds kEsperaPredecessor{10'000};

// Takes the guard for the life of the process. False only when another
// instance holds it; a failure to take it is logged and counts as true, so
// a broken guard never keeps the agent from starting. A process started by
// the self-update, whose `predecessor` is the process that started it
// (update::PredecessorEmEncerramento), first waits for that one to end.
bool Garantir(std::optional<std::uint32_t> predecessor, platform::singleinstance::Api& guarda);

}  // namespace orvalis::singleinstance
