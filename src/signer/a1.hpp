// A1 certificates: a PFX file opened with its password, kept in process
// memory for a limited time and used to sign digests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "certutil/certutil.hpp"
#include "core/erro.hpp"
#include "signer/identidade.hpp"
#include "signer/pkcs12.hpp"

namespace orvalis::logger {
class Registro;
}

namespace orvalis::signer {

namespace internal {
struct ContextosRSA;  // prepared RSA signing contexts, reused across calls
}
class ChaveECDSA;      // an EC key prepared for deterministic signatures
class ChaveEd25519ph;  // an Ed25519 key prepared for Ed25519ph

// How long a loaded certificate stays in memory.
inline constexpr std::chrono::minutes kValidadeSessaoA1{15};

// What the store holds at most, so that uploads cannot fill the process's
// memory or make a listing huge. A person or a company has a few A1
// certificates, an accounting office some dozens of clients' ones, each kept
// only for kValidadeSessaoA1: 64 sessions leave room for that.
inline constexpr std::size_t kMaxSessoesA1 = 64;
// ICP-Brasil end-entity certificates take 1.5 to 3 KiB of DER; eight times
// that allows for unusual extensions.
inline constexpr std::size_t kMaxCertificadoA1 = 16 * 1024;
// A PFX is the certificate, its key (RSA-4096: under 2.5 KiB) and a few
// hundred bytes of structure. Larger files are refused before any decoding,
// as they can only hold a certificate over kMaxCertificadoA1 or junk.
inline constexpr std::size_t kMaxPFXA1 = 64 * 1024;
// Larger RSA keys sign too slowly: a signature with RSA-16384 takes about a
// quarter of a second, one with RSA-4096 about 5 ms.
inline constexpr int kMaxBitsRSAA1 = 4096;

// A certificate and its private key held in process memory. The key is shared
// with the signers handed out, so they outlive the identity. Thread-safe.
class identidadeA1 final : public Identidade {
 public:
  // `chave` must not be null and must belong to the certificate (as
  // decodificarPFX guarantees).
  identidadeA1(certutil::Certificado certificado, ChavePrivada chave);

  // Whether the key signs in well under a millisecond: see Execucao::Imediata.
  // The identifier fixes the certificate, and with it the key's kind and size.
  bool AssinaturaBarata() const { return barata_; }

  const certutil::Certificado& Certificado() const override { return certificado_; }
  void Fechar() override {}  // the key goes when the last holder lets go
  // A signer for RSA, EC (prime curves) and Ed25519 keys; other kinds fail
  // with "a chave privada do certificado A1 não pode assinar: <kind>".
  core::Resultado<std::shared_ptr<signer::Signer>> Signer() override;
  std::string_view Tipo() const override { return "A1"; }

 private:
  const certutil::Certificado certificado_;
  const std::shared_ptr<EVP_PKEY> chave_;
  // Shared with the signers; goes (and lets the key go) with the last of them.
  const std::shared_ptr<internal::ContextosRSA> contextos_;
  // EC keys on a prime curve and Ed25519 keys, prepared at load (null for
  // other kinds); shared with the signers like contextos_, and their copies of
  // the secrets are wiped when they go.
  const std::shared_ptr<const ChaveECDSA> ecdsa_;
  const std::shared_ptr<const ChaveEd25519ph> ed25519_;
  const bool barata_;
  // The key never changes: what Signer needs of it is read once.
  const int tipo_;
  const bool podeAssinar_;
};

struct OpcoesA1 {
  // The monotonic clock behind session expiry; empty: steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> agora{};
  // The wall clock behind the expiry shown in the log; empty: system_clock::now.
  std::function<std::chrono::system_clock::time_point()> agoraParede{};
  // How often expired sessions are removed.
  std::chrono::milliseconds intervaloLimpeza{std::chrono::seconds(60)};
  // Where the store logs; null: the process-wide log. Must outlive the store.
  logger::Registro* registro = nullptr;
};

// The A1 certificates loaded in memory, keyed by certificate identifier
// (certutil::FingerprintID). Each stays kValidadeSessaoA1 after its load; a
// clean-up thread removes the expired ones every intervaloLimpeza. At most
// kMaxSessoesA1 sessions, of certificates up to kMaxCertificadoA1 bytes with
// RSA keys up to kMaxBitsRSAA1 bits. Identities handed out stay valid after
// their session ends. Thread-safe; non-copyable.
class GerenciadorA1 {
 public:
  explicit GerenciadorA1(OpcoesA1 opcoes = {});  // starts the clean-up thread
  ~GerenciadorA1();                              // Encerrar
  GerenciadorA1(const GerenciadorA1&) = delete;
  GerenciadorA1& operator=(const GerenciadorA1&) = delete;

  // Opens a PFX and keeps it in memory, replacing the session of the same
  // certificate (new key, renewed expiry), also when the store is full.
  // Fails with:
  //  - "arquivo .pfx grande demais: <n> bytes (o máximo é 65536 bytes)",
  //    before any decoding;
  //  - "arquivo .pfx não contém um certificado válido" when the file has no
  //    certificate, otherwise "não foi possível abrir o certificado A1 (senha
  //    incorreta ou arquivo inválido): <reason>";
  //  - "certificado A1 grande demais: <n> bytes (o máximo é 16384 bytes)";
  //  - "chave RSA de <n> bits não é aceita: o máximo é 4096 bits";
  //  - "limite de 64 certificados A1 em memória atingido: remova um antes de
  //    carregar outro" when every session is another certificate's and none
  //    has expired;
  //  - after Encerrar, "o armazenamento de certificados A1 foi encerrado".
  core::Resultado<certutil::Info> Carregar(std::span<const std::uint8_t> pfx,
                                           std::string_view senha);
  // Removes a session; false when there was none.
  bool Descarregar(std::string_view id);
  // Every session, in identifier order.
  std::vector<std::shared_ptr<Identidade>> Listar() const;
  // The session's identity, expired or not; null when absent.
  std::shared_ptr<identidadeA1> Buscar(std::string_view id) const;
  // Whether `id` names a session whose key signs cheaply
  // (identidadeA1::AssinaturaBarata); false when absent.
  bool AssinaturaBarata(std::string_view id) const;
  // Stops the clean-up thread and removes every session; idempotent.
  void Encerrar();
  // One clean-up pass: removes the sessions whose expiry is strictly before now.
  void purgarExpiradas();

 private:
  struct Sessao {
    std::shared_ptr<identidadeA1> identidade;
    std::chrono::steady_clock::time_point expiraEm;
  };

  std::chrono::steady_clock::time_point agora() const;
  logger::Registro& registro() const;
  // Moves the sessions expired at `instante` to `removidas`, logging each.
  // Needs mu_.
  void removerExpiradas(std::chrono::steady_clock::time_point instante,
                        std::vector<Sessao>& removidas);
  void limpar(std::stop_token parar);

  const OpcoesA1 opcoes_;

  // The store's lock; removerExpiradas also logs while holding it, so that a
  // removal and its line cannot be reordered against a concurrent load.
  mutable std::mutex mu_;
  std::map<std::string, Sessao, std::less<>> sessoes_;  // guarded by mu_
  bool encerrado_ = false;                              // guarded by mu_
  std::condition_variable_any acordar_;                 // waited on with mu_

  std::once_flag pararUmaVez_;
  std::jthread limpeza_;  // last: started once everything above exists
};

}  // namespace orvalis::signer
