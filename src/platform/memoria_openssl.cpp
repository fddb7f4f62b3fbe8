#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "platform/memoria.hpp"

namespace orvalis::platform {

namespace {

std::size_t tamanho(void* p) { return p == nullptr ? 0 : internal::tamanhoDoBloco(p); }

void* alocar(std::size_t n, const char*, int) { return std::malloc(n); }

void liberar(void* p, const char*, int) {
  OPENSSL_cleanse(p, tamanho(p));
  std::free(p);
}

// A block that moves would leave its old copy behind: always move by hand.
void* realocar(void* p, std::size_t n, const char* arquivo, int linha) {
  if (p == nullptr) return alocar(n, arquivo, linha);
  if (n == 0) {
    liberar(p, arquivo, linha);
    return nullptr;
  }
  void* novo = std::malloc(n);
  if (novo == nullptr) return nullptr;
  const std::size_t antigo = tamanho(p);
  std::memcpy(novo, p, antigo < n ? antigo : n);
  liberar(p, arquivo, linha);
  return novo;
}

}  // namespace

bool ApagarMemoriaLiberadaPeloOpenSSL() {
  return CRYPTO_set_mem_functions(&alocar, &realocar, &liberar) == 1;
}

}  // namespace orvalis::platform
