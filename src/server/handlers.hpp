// The signing API's handlers and the two ways they answer.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "http/http.hpp"
#include "server/guardas.hpp"
#include "server/pool_bloqueante.hpp"
#include "signer/gerenciador.hpp"

namespace orvalis::server {

inline constexpr std::size_t kLimiteCorpoA1 = 12'582'912;
inline constexpr std::size_t kLimiteCorpoAssinatura = 1'048'576;

// A JSON object whose members are already-encoded JSON values, written in
// ascending byte order of their keys.
using ObjetoJson = std::map<std::string, std::string>;
std::string textoJson(std::string_view s);

// The object's compact text.
std::string objetoJson(const ObjetoJson& objeto);

// "application/json; charset=utf-8", the status, the compact body and a line feed.
void responderJSON(Resposta& resp, unsigned status, std::string_view json);
void responderJSON(Resposta& resp, unsigned status, const ObjetoJson& objeto);

// Logs the message at WARN and answers {"erro": message}.
void responderErroTexto(Resposta& resp, unsigned status, std::string mensagem);
template <typename... A>
void responderErro(Resposta& resp, unsigned status, fmt::format_string<A...> formato, A&&... args) {
  responderErroTexto(resp, status, fmt::format(formato, std::forward<A>(args)...));
}

// The decoder's reason, as the body limit shapes it: a value cut by the limit
// means the body was too large.
std::string motivoDecodificacao(const Requisicao& req, const core::Erro& e);

// What the handlers need; outlives the route table.
struct Contexto {
  signer::Gerenciador& gerenciador;
  PoolBloqueante& pool;  // calls that may wait on a user or a device
  FonteConfig fonte;
  // CPU-bound work too costly for an I/O thread (opening a PFX, a signature
  // with a large key): one worker per core and a short queue.
  PoolBloqueante& poolCPU;
  // Signatures by the store's keys now in `pool`: each may hold a worker for
  // as long as a token's PIN dialog stays open.
  std::shared_ptr<std::atomic<std::size_t>> assinaturasNaLoja =
      std::make_shared<std::atomic<std::size_t>>(0);
};

// CPU-bound calls that may wait for a worker beyond those running (one per
// core): few PFX files, whose key derivation may take a second each; more
// signatures, each a few milliseconds at most.
inline constexpr std::size_t kFilaPFX = 4;
inline constexpr std::size_t kFilaAssinaturas = 64;
// Store signatures at once, past which more are refused as busy: a page
// that keeps retrying while a PIN dialog is open must not take every
// blocking worker, or the listing would wait for the dialog too.
inline constexpr std::size_t kMaxAssinaturasNaLoja = 16;

Handler handlerStatus(FonteConfig fonte);
Handler handlerCertificados(Contexto& c);
Handler handlerCarregarA1(Contexto& c);
Handler handlerDescarregarA1(Contexto& c);
Handler handlerAssinarHash(Contexto& c);

}  // namespace orvalis::server
