// Storage for secrets in transit (a request body holding a password, the
// password itself): memory is overwritten before it goes back to the heap, so
// a freed block never keeps a copy. Short texts stored inside a string object
// (small-string optimisation) are not covered by the allocator: wipe those
// with limpar() before they go out of scope.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace orvalis::core {

// Overwrites n bytes in a way the compiler may not drop.
void limparMemoria(void* p, std::size_t n) noexcept;

template <typename T>
struct AlocadorLimpo {
  using value_type = T;
  AlocadorLimpo() noexcept = default;
  template <typename U>
  AlocadorLimpo(const AlocadorLimpo<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    limparMemoria(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const AlocadorLimpo<U>&) const noexcept {
    return true;
  }
};

using TextoSeguro = std::basic_string<char, std::char_traits<char>, AlocadorLimpo<char>>;
using BytesSeguros = std::vector<unsigned char, AlocadorLimpo<unsigned char>>;

// Wipes the whole capacity of a string (inline buffer included) and empties it.
template <typename S>
void limpar(S& s) noexcept {
  if (s.capacity() > 0) limparMemoria(s.data(), s.capacity() * sizeof(*s.data()));
  s.clear();
}

}  // namespace orvalis::core
