#include <winsock2.h>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/socket_escuta.hpp"

namespace orvalis::platform {

namespace {

core::Erro erroWinsock(const char* operacao) {
  return core::Erro(operacao, core::TipoErro::Geral, ::WSAGetLastError());
}

}  // namespace

core::Resultado<void> PrepararSocketEscuta(std::intptr_t socket) {
  const SOCKET s = static_cast<SOCKET>(socket);
  // Without it (and worse, with SO_REUSEADDR) another process could bind the
  // same port beside the agent and take some of its connections.
  BOOL sim = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&sim),
                   sizeof sim) != 0) {
    return std::unexpected(erroWinsock("setsockopt: SO_EXCLUSIVEADDRUSE"));
  }
  // Sockets are inheritable by default; a child holding the port would keep
  // it taken after the agent ends.
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
    return std::unexpected(core::Erro("SetHandleInformation", core::TipoErro::Geral,
                                      static_cast<int>(GetLastError())));
  }
  u_long naoBloqueante = 1;
  if (::ioctlsocket(s, FIONBIO, &naoBloqueante) != 0) {
    return std::unexpected(erroWinsock("ioctlsocket: FIONBIO"));
  }
  return {};
}

core::Resultado<std::optional<std::intptr_t>> AceitarConexao(std::intptr_t escuta) {
  // An accepted socket takes the listening socket's non-blocking mode.
  const SOCKET s = ::accept(static_cast<SOCKET>(escuta), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    if (::WSAGetLastError() == WSAEWOULDBLOCK) return std::optional<std::intptr_t>();
    return std::unexpected(erroWinsock("accept"));
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return std::optional<std::intptr_t>(static_cast<std::intptr_t>(s));
}

void FecharSocket(std::intptr_t socket) { ::closesocket(static_cast<SOCKET>(socket)); }

boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>>
AceitarProxima(boost::asio::ip::tcp::acceptor& escuta, boost::asio::ip::tcp,
               boost::asio::any_io_executor destino) {
  namespace asio = boost::asio;
  // AcceptEx makes the new socket (inheritable, as every socket here starts)
  // and hands it to `destino`'s completion port; the agent's own processes
  // inherit no handle, so only the moment until the call below is exposed.
  auto [ec, socket] = co_await escuta.async_accept(destino, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    const SOCKET s = socket.native_handle();
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  co_return std::tuple(ec, std::move(socket));
}

}  // namespace orvalis::platform
