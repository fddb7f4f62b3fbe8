// Base64 (RFC 4648 section 4, standard alphabet, "=" padding) and lower-case
// hexadecimal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/erro.hpp"
#include "core/memoria_segura.hpp"

namespace orvalis::core {

using Bytes = std::vector<std::uint8_t>;

std::string base64(std::span<const std::uint8_t> dados);

// Strict decoding: padding required, carriage returns and line feeds ignored
// anywhere, anything else outside the alphabet refused with
// "illegal base64 data at input byte N" (N counts the input as given).
// Bits left over in the last character are not checked, as most decoders do.
// The result is allocated once, before decoding, and never moved; on failure
// what was decoded is wiped before it is freed.
Resultado<Bytes> deBase64(std::string_view texto);
// The same, into storage that is wiped when freed: for secrets (a PFX file).
Resultado<BytesSeguros> deBase64Seguro(std::string_view texto);

std::string hex(std::span<const std::uint8_t> dados);

// Accepts upper- and lower-case digits; an odd length or another character
// is an error.
Resultado<Bytes> deHex(std::string_view texto);

inline std::span<const std::uint8_t> bytesDe(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace orvalis::core
