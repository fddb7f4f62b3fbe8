// What the agent's listening sockets need from the system beside the socket
// calls themselves.
#pragma once

#include <cstdint>

#include "core/erro.hpp"

namespace orvalis::platform {

// Prepares a listening socket, before bind, so that no other program can bind
// the same address and port while it is open, yet a restart binds at once
// even with old connections still in TIME_WAIT. `socket` is the native handle
// (a descriptor, or a SOCKET on Windows).
core::Resultado<void> PrepararSocketEscuta(std::intptr_t socket);

}  // namespace orvalis::platform
