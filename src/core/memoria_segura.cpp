#include "core/memoria_segura.hpp"

#include <openssl/crypto.h>

namespace orvalis::core {

void limparMemoria(void* p, std::size_t n) noexcept {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace orvalis::core
