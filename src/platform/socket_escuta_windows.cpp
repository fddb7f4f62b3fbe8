#include <winsock2.h>

#include "platform/socket_escuta.hpp"

namespace orvalis::platform {

core::Resultado<void> PrepararSocketEscuta(std::intptr_t socket) {
  // Without it (and worse, with SO_REUSEADDR) another process could bind the
  // same port beside the agent and take some of its connections.
  BOOL sim = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&sim), sizeof sim) != 0) {
    return std::unexpected(
        core::Erro("setsockopt: SO_EXCLUSIVEADDRUSE", core::TipoErro::Geral, ::WSAGetLastError()));
  }
  return {};
}

}  // namespace orvalis::platform
