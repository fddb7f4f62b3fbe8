// The signing engine's one way in: lists the certificates of both sources,
// loads and unloads A1 sessions, and plans and signs digests, A1 sessions
// first, then the personal store's A3 certificates. Thread-safe; holds no
// lock of its own.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// The named algorithm's hash, unless the digest has another length.
core::Resultado<Hash> ValidarTamanhoHash(std::span<const std::uint8_t> digest,
                                         std::string_view algoritmo);

// Where a signature runs, so that none holds a thread it must not.
enum class Execucao {
  // An A1 key that signs in well under a millisecond of CPU (measured by
  // bench_assinatura's BM_A1_Custo_*): RSA up to 2048 bits with a usual public
  // exponent (0.3 ms), ECDSA P-256 (0.04 ms) and P-521 (0.24 ms), Ed25519
  // (0.04 ms). Runs on the caller's thread, an I/O thread included.
  Imediata,
  // Any other A1 key (RSA-3072 2.3 ms, RSA-4096 5 ms, P-384 1 ms, or one that
  // cannot sign): CPU work that never waits on a user or a device.
  CPU,
  // No A1 session: the store's certificate, looked up only when the signature
  // runs (enumerating a token can be slow), so an unknown identifier is
  // answered there. May wait minutes on a token's PIN dialog.
  Bloqueante,
};

// One signature, decided once: the hash checked against the digest and, for
// A1, the session's identity in hand, so that running it looks nothing up
// in the A1 store again (an A1 session that ends meanwhile still signs, as an
// identity handed out stays valid). Must not outlive the Gerenciador that
// made it. Copyable; one thread at a time.
class PlanoAssinatura {
 public:
  Execucao Onde() const { return onde_; }
  // The signature, or why there is none. Blocks as Onde() says.
  core::Resultado<core::Bytes> Assinar();

 private:
  friend class Gerenciador;
  PlanoAssinatura(Execucao onde, Hash hash, core::Bytes digest, std::shared_ptr<Identidade> a1,
                  std::string id, const ProvedorA3& a3)
      : onde_(onde),
        hash_(hash),
        digest_(std::move(digest)),
        a1_(std::move(a1)),
        id_(std::move(id)),
        a3_(&a3) {}

  Execucao onde_;
  Hash hash_;
  core::Bytes digest_;
  std::shared_ptr<Identidade> a1_;  // null for the store
  std::string id_;                  // the store's certificate; empty for A1
  const ProvedorA3* a3_;
};

class Gerenciador {
 public:
  // Starts the A1 store's clean-up task.
  explicit Gerenciador(
      std::shared_ptr<platform::certstore::Api> loja = platform::certstore::DoSistema(),
      OpcoesA1 opcoesA1 = {});
  Gerenciador(const Gerenciador&) = delete;
  Gerenciador& operator=(const Gerenciador&) = delete;

  // The A1 sessions themselves, for tests and the request fuzzer that look at
  // them; every change goes through CarregarA1 and DescarregarA1.
  const GerenciadorA1& A1() const { return a1_; }

  // Every certificate on offer: the store's first, then the A1 sessions.
  // Never fails: a store that cannot be opened contributes nothing.
  core::Resultado<std::vector<certutil::Info>> Listar() const;

  // Opens a PFX into the A1 store, with GerenciadorA1::Carregar's answers.
  // Slow (key derivation): never on an I/O thread.
  core::Resultado<certutil::Info> CarregarA1(std::span<const std::uint8_t> pfx,
                                             std::string_view senha) {
    return a1_.Carregar(pfx, senha);
  }
  // Ends an A1 session; false when there was none.
  bool DescarregarA1(std::string_view id) { return a1_.Descarregar(id); }

  // How a digest made by the client with the named algorithm is to be signed
  // with `id`: A1 sessions first, then the store. Fails as ValidarTamanhoHash
  // does, before any look-up. Never blocks: one look-up in the A1 store, none
  // in the personal store.
  core::Resultado<PlanoAssinatura> PlanejarAssinatura(std::string_view id, core::Bytes digest,
                                                      std::string_view algoritmo) const;

  // PlanejarAssinatura, then its signature on the calling thread, which may
  // block while a token's middleware asks for its PIN.
  core::Resultado<core::Bytes> AssinarHash(std::string_view id,
                                           std::span<const std::uint8_t> digest,
                                           std::string_view algoritmo);

  // Ends the A1 store: its task stops and every session is dropped.
  void Encerrar() { a1_.Encerrar(); }

 private:
  ProvedorA3 a3_;
  GerenciadorA1 a1_;
};

}  // namespace orvalis::signer
