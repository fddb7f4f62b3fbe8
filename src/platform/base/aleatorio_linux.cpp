#include <sys/random.h>

#include <cerrno>

#include "platform/base/aleatorio.hpp"

namespace orvalis::platform {

core::Resultado<void> bytesAleatorios(std::span<std::uint8_t> destino) {
  std::size_t lidos = 0;
  while (lidos < destino.size()) {
    const ssize_t n = ::getrandom(destino.data() + lidos, destino.size() - lidos, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::deErrno(errno, "getrandom"));
    lidos += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace orvalis::platform
