#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "core/memoria_segura.hpp"
#include "platform/base/memoria.hpp"

namespace orvalis::platform {

namespace {

std::size_t tamanho(void* p) { return p == nullptr ? 0 : internal::tamanhoDoBloco(p); }

void* alocar(std::size_t n, const char*, int) { return std::malloc(n); }

void liberar(void* p, const char*, int) {
  // Clearing the error queue frees 32 null pointers: asked before every TLS read and write.
  if (p == nullptr) return;
  // A signature frees some hundred small blocks: the wipe must be cheap.
  core::limparMemoria(p, tamanho(p));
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

bool DispensarLimpezaDoOpenSSLNaSaida() {
  // The first initialisation decides whether the exit handler is registered.
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace orvalis::platform
