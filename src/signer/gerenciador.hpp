// The signing engine's one way in: lists the certificates of both sources and
// signs digests, A1 sessions first, then the personal store's A3 certificates.
// Thread-safe; holds no lock of its own.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "certutil/certutil.hpp"
#include "core/erro.hpp"
#include "platform/certstore/certstore.hpp"
#include "signer/a1.hpp"
#include "signer/hash.hpp"
#include "signer/provedor_a3.hpp"

namespace orvalis::signer {

// The hash named by the client: "" (SHA-256), "sha256"/"SHA256",
// "sha384"/"SHA384", "sha512"/"SHA512"; any other spelling is refused.
core::Resultado<Hash> opcoesAssinatura(std::string_view algoritmo);

// Fails unless the digest has the length of the named algorithm's hash.
core::Resultado<void> ValidarTamanhoHash(std::span<const std::uint8_t> digest,
                                         std::string_view algoritmo);

class Gerenciador {
 public:
  // Starts the A1 store's clean-up task.
  explicit Gerenciador(
      std::shared_ptr<platform::certstore::Api> loja = platform::certstore::sistema(),
      OpcoesA1 opcoesA1 = {});
  Gerenciador(const Gerenciador&) = delete;
  Gerenciador& operator=(const Gerenciador&) = delete;

  GerenciadorA1& A1() { return a1_; }

  // Every certificate on offer: the store's first, then the A1 sessions.
  // Never fails: a store that cannot be opened contributes nothing.
  core::Resultado<std::vector<certutil::Info>> Listar() const;

  // Signs a digest made by the client with the named algorithm. The length
  // is not checked here (ValidarTamanhoHash does it). May block while a
  // token's middleware asks for its PIN.
  core::Resultado<core::Bytes> AssinarHash(std::string_view id,
                                           std::span<const std::uint8_t> digest,
                                           std::string_view algoritmo);

  // The A1 half of AssinarHash, which never waits on a user or a device:
  // nullopt when `id` names no A1 session.
  std::optional<core::Resultado<core::Bytes>> AssinarHashA1(std::string_view id,
                                                            std::span<const std::uint8_t> digest,
                                                            std::string_view algoritmo);

  // Whether AssinarHashA1(id, …) is cheap enough to run on an I/O thread:
  // true when `id` names an A1 session whose key signs in well under a
  // millisecond of CPU (measured by bench_assinatura's BM_A1_Custo_*): RSA up
  // to 2048 bits with a usual public exponent (0.3 ms), ECDSA P-256
  // (0.04 ms) and P-521 (0.24 ms), Ed25519 (0.04 ms). RSA-3072 (2.3 ms),
  // RSA-4096 (5 ms) and P-384 (1 ms) are not, nor are absent sessions and
  // keys that cannot sign. The identifier fixes the certificate, and with it
  // the key's kind and size, so the answer holds for as long as `id` is loaded.
  bool AssinaturaA1Barata(std::string_view id) const { return a1_.AssinaturaBarata(id); }

  // AssinarHashA1 when AssinaturaA1Barata(id), with one look-up of the
  // session: nullopt when `id` names no such session.
  std::optional<core::Resultado<core::Bytes>> AssinarHashA1Barato(
      std::string_view id, std::span<const std::uint8_t> digest, std::string_view algoritmo);

  // Ends the A1 store: its task stops and every session is dropped.
  void Encerrar() { a1_.Encerrar(); }

 private:
  ProvedorA3 a3_;
  GerenciadorA1 a1_;
};

}  // namespace orvalis::signer
