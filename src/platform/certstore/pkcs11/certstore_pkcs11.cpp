// The store's entry points, over the modules of p11-kit's registry.
#include "platform/certstore/pkcs11/certstore_pkcs11.hpp"

#include <p11-kit/p11-kit.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/certstore/pkcs11/certstore_pkcs11_interno.hpp"

namespace orvalis::platform::certstore {

namespace internal {

Modulos::Modulos() : todos_(p11_kit_modules_load_and_initialize(0)) {
  if (todos_ == nullptr) return;
  for (CK_FUNCTION_LIST** m = todos_; *m != nullptr; ++m) {
    // The system's trust anchors are nobody's signing certificates.
    char* confianca = p11_kit_config_option(*m, "trust-policy");
    const bool deConfianca = confianca != nullptr && std::strcmp(confianca, "yes") == 0;
    std::free(confianca);
    if (!deConfianca) uteis_.push_back(*m);
  }
}

Modulos::~Modulos() {
  if (todos_ != nullptr) p11_kit_modules_finalize_and_release(todos_);
}

}  // namespace internal

std::shared_ptr<Api> pkcs11(FontePin fonte) {
  return std::make_shared<internal::ApiPkcs11>(std::move(fonte));
}

std::shared_ptr<Api> internal::pkcs11DeModulos(FontePin fonte,
                                               std::vector<CK_FUNCTION_LIST*> modulos) {
  return std::make_shared<internal::ApiPkcs11>(std::move(fonte), std::move(modulos));
}

void InterromperPedidosDePin() { pin::interromper(); }

std::shared_ptr<Api> DoSistema() {
  static std::mutex mu;
  static std::weak_ptr<Api> atual;  // guarded by mu
  std::lock_guard t(mu);
  if (auto a = atual.lock()) return a;
  auto a = pkcs11(pin::pedir);
  atual = a;
  return a;
}

}  // namespace orvalis::platform::certstore
