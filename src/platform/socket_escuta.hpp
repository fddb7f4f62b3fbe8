// What the agent's listening sockets need from the system beside the socket
// calls themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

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

// Closes an accepted socket nobody took over.
void FecharSocket(std::intptr_t socket);

// Waits for the next connection on a prepared listening socket and takes it,
// as AceitarConexao does, as a socket of `destino` (`protocolo`'s family).
// Runs on the listener's executor; closing the listener ends the wait with
// operation_aborted. Windows cannot wait for a listener to be readable
// through Asio (the zero-byte receive it posts is refused there), so it
// accepts through Asio's overlapped accept and then disinherits the socket.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>>
AceitarProxima(boost::asio::ip::tcp::acceptor& escuta, boost::asio::ip::tcp protocolo,
               boost::asio::any_io_executor destino);

}  // namespace orvalis::platform
