// Owning pointers for C handles (OpenSSL, libsodium, Win32): the release
// function is part of the type, so `Dono<EVP_PKEY, EVP_PKEY_free>` frees its
// key and nothing else can be forgotten.
#pragma once

#include <memory>

namespace orvalis::core {

template <auto Liberar>
struct LiberarCom {
  template <typename T>
  void operator()(T* p) const noexcept {
    Liberar(p);
  }
};

template <typename T, auto Liberar>
using Dono = std::unique_ptr<T, LiberarCom<Liberar>>;

}  // namespace orvalis::core
