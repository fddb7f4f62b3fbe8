// PKCS #12 (PFX) decoding for A1 certificates: one certificate and its
// private key, protected by a password, as Windows and the issuers export them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "certutil/certutil.hpp"
#include "core/erro.hpp"

namespace orvalis::signer {

// Loads OpenSSL's `default` and `legacy` providers into the default library
// context, once per process; later calls return at once. The legacy one holds
// RC2 and the other ciphers of older exports. Thread-safe.
void carregarProvedoresOpenSSL();

struct LiberarChave {
  void operator()(EVP_PKEY* p) const noexcept;
};
using ChavePrivada = std::unique_ptr<EVP_PKEY, LiberarChave>;

struct ConteudoPFX {
  certutil::Certificado certificado;
  ChavePrivada chave;  // never null; matches the certificate's public key
};

// The largest iteration count accepted for the MAC and for each encryption;
// with the number of derivations bounded (see decodificarPFX), it bounds the
// CPU a crafted file can take: measured here, half a second for a file at
// the cap with the usual algorithms, about three with the slowest it may name.
// Exporters write 2,000 (Windows), 2,048 (OpenSSL 3), 10,000 (Java 17),
// 100,000 for the MAC of Java's legacy format and 600,000 (GnuTLS 3.7,
// NSS 3.87): the highest, with two-thirds more as margin.
inline constexpr long kMaxIteracoesPFX = 1'000'000;

// Decodes a password-protected PFX holding exactly two safe bags, one
// certificate and one private key (shrouded or plain) of an RSA, RSA-PSS, EC,
// Ed25519, Ed448, X25519 or X448 key. Each password-based encryption uses
// the PKCS #12 scheme or PBES2 with PBKDF2, in at most two encrypted safes:
// with the MAC, that bounds the key derivations a file can ask for, each to
// kMaxIteracoesPFX iterations. The password is UTF-8
// text (invalid bytes count as U+FFFD); the MAC is checked before anything is
// decrypted. Errors read "pkcs12: …"; a file without a certificate bag fails
// with kind TipoErro::NaoEncontrado ("pkcs12: certificate missing").
// Nothing is logged; the copies of the password made here are wiped.
// Thread-safe; loads the providers itself.
core::Resultado<ConteudoPFX> decodificarPFX(std::span<const std::uint8_t> pfx,
                                            std::string_view senha);

}  // namespace orvalis::signer
