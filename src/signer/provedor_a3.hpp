// A3 certificates: the certificates of the system's personal store ("MY")
// whose private keys live on a token or smart card, used through the
// platform's key provider (NCrypt on Windows). The PIN, when the token asks
// for one, is the provider's own dialog.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/codificacao.hpp"
#include "core/erro.hpp"
#include "platform/certstore/certstore.hpp"
#include "signer/identidade.hpp"

namespace orvalis::signer {

// Stateless apart from the store it reads; safe to use from any thread.
class ProvedorA3 {
 public:
  explicit ProvedorA3(
      std::shared_ptr<platform::certstore::Api> api = platform::certstore::DoSistema());

  // Every readable certificate of the store, in the store's order, unfiltered
  // (a certificate present twice is listed twice). Unreadable ones are logged
  // and skipped. The identities describe certificates only: their Signer
  // always fails.
  core::Resultado<std::vector<std::shared_ptr<Identidade>>> Listar() const;

  // The first certificate whose FingerprintID equals `id`, with the means to
  // sign: its key is acquired on the first Signer() call, which may show the
  // token's PIN dialog. The identity holds a store reference and the key
  // until Fechar (or its destruction); a Signer it gave keeps the key alive
  // until that signer is gone too.
  core::Resultado<std::shared_ptr<Identidade>> BuscarPorID(std::string_view id) const;

 private:
  std::shared_ptr<platform::certstore::Api> api_;
};

// The DER `SEQUENCE { INTEGER r, INTEGER s }` of a raw ECDSA signature r||s as
// tokens return it (NCrypt, PKCS #11): r is the first half, rounded down, and
// s the rest. Fails with "assinatura ECDSA vazia devolvida pelo token" below
// two bytes.
core::Resultado<core::Bytes> ecdsaBrutaParaDER(std::span<const std::uint8_t> bruta);

}  // namespace orvalis::signer
