// The nonce generator of RFC 6979 section 3.2, kept apart from the signature
// so that it can be checked against the RFC's step-by-step example (appendix
// A.1), the one whose first candidates are rejected. Internal to the signer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/erro.hpp"
#include "signer/hash.hpp"

// OpenSSL's big number type, declared as <openssl/types.h> does.
typedef struct bignum_st BIGNUM;

namespace orvalis::signer::internal {

// Yields the candidates k of step h in order, each already in [1, q-1]
// (step h.3 is applied to those outside it); the caller asks for the next
// one when k gave r = 0 or s = 0. The state is secret and wiped on
// destruction. One generator per signature; not thread-safe.
class GeradorK {
 public:
  GeradorK();
  ~GeradorK();
  GeradorK(const GeradorK&) = delete;
  GeradorK& operator=(const GeradorK&) = delete;

  // Steps a to g. q: the group order; x: the private key, in [1, q-1]; h1: the
  // message digest by `h`, the hash HMAC is built on. q and x are copied.
  core::Resultado<void> iniciar(const BIGNUM* q, const BIGNUM* x, std::span<const std::uint8_t> h1,
                                Hash h);
  // Step h: sets `k` to the next candidate. Call iniciar first.
  core::Resultado<void> proximo(BIGNUM* k);

 private:
  struct Estado;
  std::unique_ptr<Estado> e_;
};

}  // namespace orvalis::signer::internal
