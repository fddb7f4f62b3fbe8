// Certificates as the agent describes them to clients: the parsed X.509
// certificate with its exact DER bytes, its identifier, the holder's CPF or
// CNPJ, the signing-usage rule, and the `Info` record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/codificacao.hpp"
#include "core/erro.hpp"

// OpenSSL's types, declared as <openssl/types.h> does, so that users of this
// header need not see OpenSSL's headers.
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace orvalis::certutil {

// An immutable parsed certificate. Copies share the same parsed object;
// safe to read from any thread.
class Certificado {
 public:
  // Parses DER bytes; trailing bytes after the certificate are refused.
  static core::Resultado<Certificado> deDER(std::span<const std::uint8_t> der);
  // From an OpenSSL certificate, through its encoding by OpenSSL: for one
  // that was not in strict DER (a signature with unused bits set) that is not
  // the encoding it was read from, nor is the identifier. Where the stored
  // bytes are at hand, deDER of them.
  static core::Resultado<Certificado> deX509(X509* x);

  // The exact DER encoding the certificate was read from.
  const core::Bytes& der() const { return estado_->der; }
  // The OpenSSL object, owned by this certificate (and its copies).
  X509* x509() const { return estado_->x509.get(); }
  // The subject's and the issuer's common names ("" when absent).
  const std::string& titular() const { return estado_->titular; }
  const std::string& emissor() const { return estado_->emissor; }
  // notAfter, in UTC.
  std::chrono::sys_seconds validade() const { return estado_->validade; }
  // The certificate's public key (owned by the certificate).
  EVP_PKEY* chavePublica() const;

 private:
  struct Estado {
    core::Bytes der;
    std::unique_ptr<X509, void (*)(X509*)> x509{nullptr, nullptr};
    std::string titular;
    std::string emissor;
    std::chrono::sys_seconds validade{};
  };
  explicit Certificado(std::shared_ptr<const Estado> e) : estado_(std::move(e)) {}
  std::shared_ptr<const Estado> estado_;
};

struct Info {
  std::string ID;
  std::string Tipo;
  std::string Titular;
  std::string Documento;
  std::string Emissor;
  std::string Validade;
  bool Valido = false;
  std::string CertificadoDER;

  bool operator==(const Info&) const = default;
};

// SHA-256 of the DER bytes as 64 lower-case hexadecimal digits.
std::string FingerprintID(const Certificado& c);
std::string FingerprintID(std::span<const std::uint8_t> der);

// The 11 (CPF) or 14 (CNPJ) ASCII digits after the last colon that end the
// common name, or "" when the name does not end that way.
std::string ExtrairDocumento(std::string_view nomeComum);

// True when the key-usage bits are all clear (or absent), or digitalSignature
// or contentCommitment is set. Validity dates play no part.
bool PossuiUsoDeAssinatura(const Certificado& c);

// RFC 3339 in UTC to the second: "2027-03-14T18:30:00Z".
std::string formatarUTC(std::chrono::sys_seconds t);

// The description of a certificate for the given kind ("A1" or "A3").
Info Descrever(const Certificado& c, std::string_view tipo);

// Compact JSON of the record, keys in the record's order, texts escaped as
// the API writes them.
void EscreverJson(std::string& saida, const Info& info);

}  // namespace orvalis::certutil
