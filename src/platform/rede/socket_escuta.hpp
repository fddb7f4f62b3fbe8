// What the agent's listening sockets need from the system beside the socket
// calls themselves.
#pragma once

#include <cstdint>
#include <optional>

#include "core/erro.hpp"

namespace orvalis::platform {

// Prepares a listening socket, before bind, so that no other program can bind
// the same address and port while it is open, yet a restart binds at once
// even with old connections still in TIME_WAIT; no child process inherits it,
// and accepting never blocks. `socket` is the native handle (a descriptor, or
// a SOCKET on Windows).
core::Resultado<void> PrepararSocketEscuta(std::intptr_t socket);

// Takes one waiting connection off a prepared listening socket, as a
// non-blocking socket no child process inherits: programs the agent starts
// (the embedded browser's helpers among them) keep none of its connections
// open. Nullopt when none is waiting. The error's code is the system's
// (errno, or WSAGetLastError()).
core::Resultado<std::optional<std::intptr_t>> AceitarConexao(std::intptr_t escuta);

// Whether connections are taken with AceitarConexao once the reactor says one
// waits. Where not (Windows: IOCP cannot wait for a listening socket to be
// readable), Asio accepts them and PrepararConexao follows at once.
bool AceitaAposProntidao();

// Makes a socket accepted by Asio one that no child process inherits.
core::Resultado<void> PrepararConexao(std::intptr_t socket);

// Whether an accept failed for that one connection alone (reset or aborted
// while it waited in the queue, or a network error the system passes on):
// the next one can be taken at once. `codigo` is the system's error code.
bool AceiteFalhouPelaConexao(int codigo);

// Closes an accepted socket nobody took over.
void FecharSocket(std::intptr_t socket);

}  // namespace orvalis::platform
