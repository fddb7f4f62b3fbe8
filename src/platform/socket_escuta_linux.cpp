#include "platform/socket_escuta.hpp"

#include <malloc.h>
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

void DevolverBlocosGrandes() {
  // A fixed threshold: glibc's own raises it after each large free, after
  // which 12 MiB bodies would be carved from the heap and kept there.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace orvalis::platform
