#include "platform/rede/socket_escuta.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

bool AceitaAposProntidao() { return true; }

bool AceiteFalhouPelaConexao(int codigo) {
  // accept(2) passes on the pending connection's own network errors.
  switch (codigo) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

core::Resultado<void> PrepararConexao(std::intptr_t socket) {
  if (::fcntl(static_cast<int>(socket), F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(core::deErrno(errno, "fcntl"));
  }
  return {};
}

void FecharSocket(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

}  // namespace orvalis::platform
