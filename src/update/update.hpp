// Self-update: the agent's version, the manifest on the product's web site,
// downloading and verifying a new executable, swapping it in and restarting.
//
// Files beside the running executable, named by appending to its path:
// ".new" while a download is written (and after a failed promotion) and
// ".old" for the previous executable from a swap until the next start.
//
// The functions are thread-safe in themselves but share those two paths:
// callers must not run two Aplicar at once (the check drivers of
// update/verificacao.hpp serialise them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/erro.hpp"
#include "platform/processo/processo.hpp"
#include "update/manifesto.hpp"

namespace orvalis::update {

// The agent's own version, reported by the service and compared with the manifest.
inline constexpr std::string_view VersaoAgente = "1.0.0";

// The manifest's address, fixed when the agent is built (ORVALIS_URL_MANIFESTO).
extern const std::string_view URLManifesto;

// Every request's overall limit: connecting, redirects and the whole body.
inline constexpr std::chrono::milliseconds kLimiteRequisicao{20'000};

// The variable that tells a process started by Aplicar which process started
// it; set for that process only.
inline constexpr std::string_view kVariavelSucessor = "ORVALIS_SUCESSOR_DE";

// How the operations reach the network and the process. The defaults are the
// agent's; tests replace them.
struct Opcoes {
  std::chrono::milliseconds limite = kLimiteRequisicao;
  // Tests only: a PEM file of roots to trust; the agent trusts the system's roots alone.
  std::string arquivoCA;
  // The running executable's path and the start of the new one; never null,
  // outlives the operations.
  platform::processo::Api* processo = &platform::processo::DoSistema();
  // Ends the process with exit code 0 at once, the log's queued lines
  // written first; the agent's shutdown sequence does not run.
  std::function<void()> encerrar = encerrarProcesso;

  static void encerrarProcesso();
};

// Removes the ".old" executable left by the previous update, if any, writing
// one log line about it. Meant for start-up, before the log is started.
void LimparArquivosOrfãos(const Opcoes& opcoes = {});

// Fetches the manifest at `url` and returns it when it offers a version other
// than `versaoAtual` (any different non-empty text); nullopt otherwise, and
// for an empty `url`.
core::Resultado<std::optional<InfoRemota>> Verificar(std::string_view url,
                                                     std::string_view versaoAtual,
                                                     const Opcoes& opcoes = {});

// Downloads `url` into `destino` (created or emptied, mode 0755) while
// computing its SHA-256, and fails unless the digest in lower-case hex equals
// `esperado` exactly.
core::Resultado<void> baixarComVerificacao(std::string_view url, std::string_view esperado,
                                           const std::string& destino, const Opcoes& opcoes = {});

// Downloads the manifest's executable, swaps it in for the running one
// (which stays as ".old"), starts it and ends this process through
// `opcoes.encerrar`, so it returns only on failure or when a test's
// `encerrar` returns. Each failure leaves the current executable in place,
// except a failed start of the new one, which stays for the next start.
core::Resultado<void> Aplicar(const InfoRemota& info, const Opcoes& opcoes = {});

// For the single-instance guard, at start-up: the identifier of the process
// whose Aplicar started this one (from kVariavelSucessor), or nullopt for an
// ordinary start. That process still holds the guard while it ends, which it
// does right after the start succeeded; the guard should wait a few seconds
// for it to go before taking the guard as held by another instance.
std::optional<std::uint32_t> PredecessorEmEncerramento();

}  // namespace orvalis::update
