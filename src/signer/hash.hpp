// The digest algorithms a prehashed signature can be made over.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace orvalis::signer {

// SHA-1 and SHA-224 never come from clients; they exist so that the layers
// that refuse them can be exercised.
enum class Hash { SHA1, SHA224, SHA256, SHA384, SHA512 };

// The usual name, which is also one OpenSSL fetches the algorithm by.
constexpr std::string_view nome(Hash h) noexcept {
  switch (h) {
    case Hash::SHA1:
      return "SHA-1";
    case Hash::SHA224:
      return "SHA-224";
    case Hash::SHA256:
      return "SHA-256";
    case Hash::SHA384:
      return "SHA-384";
    case Hash::SHA512:
      return "SHA-512";
  }
  std::unreachable();
}

// Digest length in bytes.
constexpr std::size_t tamanho(Hash h) noexcept {
  switch (h) {
    case Hash::SHA1:
      return 20;
    case Hash::SHA224:
      return 28;
    case Hash::SHA256:
      return 32;
    case Hash::SHA384:
      return 48;
    case Hash::SHA512:
      return 64;
  }
  std::unreachable();
}

}  // namespace orvalis::signer
