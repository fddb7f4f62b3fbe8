// The operating system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "core/erro.hpp"

namespace orvalis::platform {

// Fills `destino` entirely or fails with the system's error.
core::Resultado<void> bytesAleatorios(std::span<std::uint8_t> destino);

}  // namespace orvalis::platform
