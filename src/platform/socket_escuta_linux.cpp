#include "platform/socket_escuta.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvalis::platform {

core::Resultado<void> PrepararSocketEscuta(std::intptr_t socket) {
  const int fd = static_cast<int>(socket);
  // On Linux SO_REUSEADDR never lets a second socket listen on a port in use;
  // only SO_REUSEPORT would, and only for sockets that set it too.
  const int sim = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim) != 0) {
    return std::unexpected(core::deErrno(errno, "setsockopt"));
  }
  // A child holding the port would keep it taken after the agent ends. WebKit
  // starts its helpers with the descriptors it finds open.
  const int fdFlags = ::fcntl(fd, F_GETFD);
  if (fdFlags == -1 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == -1) {
    return std::unexpected(core::deErrno(errno, "fcntl"));
  }
  const int flFlags = ::fcntl(fd, F_GETFL);
  if (flFlags == -1 || ::fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) == -1) {
    return std::unexpected(core::deErrno(errno, "fcntl"));
  }
  return {};
}

core::Resultado<std::optional<std::intptr_t>> AceitarConexao(std::intptr_t escuta) {
  for (;;) {
    // Atomic: no window in which a child started meanwhile inherits it.
    const int fd =
        ::accept4(static_cast<int>(escuta), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return std::optional<std::intptr_t>(fd);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::intptr_t>();
    return std::unexpected(core::deErrno(errno, "accept"));
  }
}

void FecharSocket(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>>
AceitarProxima(boost::asio::ip::tcp::acceptor& escuta, boost::asio::ip::tcp protocolo,
               boost::asio::any_io_executor destino) {
  namespace asio = boost::asio;
  using Socket = asio::ip::tcp::socket;
  // Asio accepts with plain accept(): a child started meanwhile would inherit
  // the connection. So the reactor only says that one waits.
  for (;;) {
    auto r = AceitarConexao(escuta.native_handle());
    if (!r) {
      co_return std::tuple(
          boost::system::error_code(r.error().codigo(), boost::system::system_category()),
          Socket(destino));
    }
    if (*r) {
      Socket socket(destino);
      boost::system::error_code ec;
      socket.assign(protocolo, static_cast<Socket::native_handle_type>(**r), ec);
      if (!ec) co_return std::tuple(ec, std::move(socket));
      FecharSocket(**r);  // one Asio could not take is dropped; the next one is awaited
      continue;
    }
    auto [ec] = co_await escuta.async_wait(asio::ip::tcp::acceptor::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::tuple(ec, Socket(destino));
  }
}

}  // namespace orvalis::platform
