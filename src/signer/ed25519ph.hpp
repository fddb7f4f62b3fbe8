// Ed25519ph (RFC 8032 section 5.1: phflag 1, empty context) over a SHA-512
// prehash computed by the caller. OpenSSL 3.0 lacks the prehash variant, so
// it is assembled from libsodium's scalar and point operations.
#pragma once

#include <cstdint>
#include <span>

#include "core/codificacao.hpp"
#include "core/erro.hpp"

// OpenSSL's key type, declared as <openssl/types.h> does so that users of
// this header need not see OpenSSL's headers.
typedef struct evp_pkey_st EVP_PKEY;

namespace orvalis::signer {

// The 64-byte signature R || S of `prehash` (SHA-512 of the message, 64
// bytes; any other length fails) under the 32-byte private key `semente`.
// Deterministic and safe to call from any thread.
core::Resultado<core::Bytes> assinarEd25519ph(std::span<const std::uint8_t, 32> semente,
                                              std::span<const std::uint8_t> prehash);

// The same with the seed taken from an OpenSSL Ed25519 private key, which is
// only read and stays owned by the caller.
core::Resultado<core::Bytes> assinarEd25519ph(EVP_PKEY* chave,
                                              std::span<const std::uint8_t> prehash);

}  // namespace orvalis::signer
