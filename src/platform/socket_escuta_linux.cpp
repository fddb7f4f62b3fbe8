#include "platform/socket_escuta.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace orvalis::platform {

core::Resultado<void> PrepararSocketEscuta(std::intptr_t socket) {
  // On Linux SO_REUSEADDR never lets a second socket listen on a port in use;
  // only SO_REUSEPORT would, and only for sockets that set it too.
  const int sim = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim) != 0) {
    return std::unexpected(core::deErrno(errno, "setsockopt"));
  }
  return {};
}

}  // namespace orvalis::platform
