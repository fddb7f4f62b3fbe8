// Deterministic ECDSA (RFC 6979) for keys held in memory (A1 certificates):
// the nonce comes from an HMAC-DRBG seeded with the private key and the
// digest, so signing needs no randomness and the same input always yields
// the same signature.
#pragma once

#include <cstdint>
#include <span>

#include "core/codificacao.hpp"
#include "core/erro.hpp"
#include "signer/hash.hpp"

// OpenSSL's key type, declared as <openssl/types.h> does so that users of
// this header need not see OpenSSL's headers.
typedef struct evp_pkey_st EVP_PKEY;

namespace orvalis::signer {

// Signs `digest`, the output of `h` over the message, with the EC private key
// `chave` (any prime curve OpenSSL knows: P-256, P-384, P-521, brainpool…).
// HMAC over `h` drives the nonce, as RFC 6979 section 3.2 prescribes.
// Returns the DER `SEQUENCE { INTEGER r, INTEGER s }`.
//
// Fails when the key is not an EC private key on a prime curve or when the
// digest length is not that of `h`. `chave` is only read and stays owned by
// the caller; calls may run concurrently, with the same key too.
core::Resultado<core::Bytes> assinarECDSADeterministico(EVP_PKEY* chave,
                                                        std::span<const std::uint8_t> digest,
                                                        Hash h);

}  // namespace orvalis::signer
