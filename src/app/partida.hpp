// Two rules the agent settles once as it starts, over the platform's
// single-instance guard and start-at-login registration
// (platform/singleinstance/singleinstance.hpp, platform/autostart/autostart.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/autostart/autostart.hpp"
#include "platform/singleinstance/singleinstance.hpp"

namespace orvalis::app {

// The guard's name; on Windows the mutex "Local\OrvalisAssinador.InstanciaUnica".
inline constexpr std::string_view kNomeGuarda = "OrvalisAssinador.InstanciaUnica";
// How long a process started by the self-update waits for the one that started it.
inline constexpr std::chrono::milliseconds kEsperaPredecessor{10'000};

// One agent per login session: takes the guard for the life of the process.
// False only when another instance holds it; a failure to take it is logged
// and counts as true, so a broken guard never keeps the agent from starting.
// A process started by the self-update, whose `predecessor` is the process
// that started it (update::PredecessorEmEncerramento), first waits for that
// one to end.
bool GarantirInstanciaUnica(std::optional<std::uint32_t> predecessor,
                            platform::singleinstance::Api& guarda);

// Brings the start-at-login registration in line with the setting `desejado`,
// never the reverse, after clearing what an earlier process's crash left. A
// failure leaves the registration as it was and is not reported: the next
// start tries again.
void AlinharInicioAutomatico(bool desejado, platform::autostart::Api& registro);

}  // namespace orvalis::app
