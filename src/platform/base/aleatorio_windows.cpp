#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include "platform/base/aleatorio.hpp"

namespace orvalis::platform {

core::Resultado<void> bytesAleatorios(std::span<std::uint8_t> destino) {
  const NTSTATUS st = BCryptGenRandom(nullptr, destino.data(), static_cast<ULONG>(destino.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) {
    return std::unexpected(
        core::Erro(fmt::format("BCryptGenRandom: status 0x{:X}", static_cast<unsigned long>(st)),
                   core::TipoErro::Geral, static_cast<int>(st)));
  }
  return {};
}

}  // namespace orvalis::platform
