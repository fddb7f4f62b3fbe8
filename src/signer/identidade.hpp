// Identities: a certificate together with the means to sign with its key,
// whatever holds the key (process memory for A1, a token for A3).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "certutil/certutil.hpp"
#include "core/codificacao.hpp"
#include "core/erro.hpp"
#include "signer/hash.hpp"

namespace orvalis::signer {

struct OpcoesAssinatura {
  Hash hash = Hash::SHA256;  // the hash that produced the digest
  bool pss = false;          // RSA only: PSS instead of PKCS #1 v1.5
  int saltLength = 0;        // PSS only: 0 or less means the digest's length
};

// Signs digests with one private key. A signer serves one request at a time.
class Signer {
 public:
  virtual ~Signer() = default;
  // The public key that goes with the private one (owned by the signer's certificate).
  virtual EVP_PKEY* Public() const = 0;
  // The signature of `digest`, computed by the client with `opcoes.hash`.
  virtual core::Resultado<core::Bytes> Sign(std::span<const std::uint8_t> digest,
                                            const OpcoesAssinatura& opcoes) = 0;
};

class Identidade {
 public:
  virtual ~Identidade() = default;
  // The parsed certificate; always present.
  virtual const certutil::Certificado& Certificado() const = 0;
  // Releases what the identity holds; harmless to repeat.
  virtual void Fechar() = 0;
  // A signer for the certificate's private key, or why there is none.
  virtual core::Resultado<std::shared_ptr<signer::Signer>> Signer() = 0;
  // "A1" or "A3".
  virtual std::string_view Tipo() const = 0;
};

// The description of an identity; uses only Certificado and Tipo.
inline certutil::Info Info(const Identidade& id) {
  return certutil::Descrever(id.Certificado(), id.Tipo());
}

}  // namespace orvalis::signer
