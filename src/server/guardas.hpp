// What decides which requests reach the handlers: the browser-origin policy,
// the CORS and pairing guards, the loopback Host check, and the request log.
// They keep no state: the settings are read at every request, so a change
// applies from the next one on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "server/http.hpp"

namespace orvalis::server {

// Where the guards read the settings; config::Atual in the agent.
using FonteConfig = std::function<std::shared_ptr<const config::Config>()>;

// The ports that the agent's own listeners hold right now (0: not listening).
// Another program may hold a configured port when the agent could not bind
// it, and its pages must not become trusted origins. Thread-safe.
struct PortasProprias {
  std::atomic<unsigned> https{0};
  std::atomic<unsigned> ui{0};
  // Whether "localhost" at that port leads only to the agent (see
  // OpcoesServidor::localhostProprio).
  std::atomic<bool> httpsLocalhost{false};
  std::atomic<bool> uiLocalhost{false};
};
// One listener's "localhost" flag; null: the name is always the agent's.
using LocalhostProprio = std::shared_ptr<const std::atomic<bool>>;
using Portas = std::shared_ptr<const PortasProprias>;

// True for the four loopback origins of the two ports and for each configured
// origin, compared whole and byte for byte; false for "" or without settings.
// With `portas`, a loopback origin counts only while the agent's own listener
// holds its port, and a "localhost" one only while no other program can
// answer for that name there.
bool origemPermitida(std::string_view origem, const FonteConfig& fonte,
                     const PortasProprias* portas = nullptr);

// Answers pre-flights with 204, adds the CORS headers for allowed origins and
// refuses other origins with 403; requests without "Origin" pass untouched.
Handler comCORS(Handler proximo, FonteConfig fonte, Portas portas = {});

// Refuses a request whose "Origin" is not allowed with the CORS guard's 403,
// and adds no CORS headers: for routes outside the API that a page elsewhere
// must still not drive with a plain form (browsers send "Origin" on every POST).
Handler comOrigemConhecida(Handler proximo, FonteConfig fonte, Portas portas = {});

// When pairing is required, only requests whose "X-Pairing-Token" equals the
// configured token (compared in constant time) pass; others get 401.
Handler comPareamento(Handler proximo, FonteConfig fonte);

// Only requests whose Host names the loopback (127.0.0.1, localhost, [::1]) or
// the configured agent domain, with or without a port, reach `proximo`; any
// other gets 421. A page on a name pointed at 127.0.0.1 is same-origin with
// the listeners, and must not be able to read their answers.
// With `localhost`, that name passes only while its flag is up.
Handler comHostLocal(Handler proximo, FonteConfig fonte, LocalhostProprio localhost = {});

// The same decisions from the headers alone, so that the server can refuse to
// read the body of a request the guard will turn away.
bool admitidoPorCORS(const Requisicao& req, const FonteConfig& fonte,
                     const PortasProprias* portas = nullptr);
bool admitidoPorOrigemConhecida(const Requisicao& req, const FonteConfig& fonte,
                                const PortasProprias* portas = nullptr);
bool admitidoPorPareamento(const Requisicao& req, const FonteConfig& fonte);
bool admitidoPorHost(const Requisicao& req, const FonteConfig& fonte,
                     const std::atomic<bool>* localhost = nullptr);

// Runs `proximo`, then logs "METHOD path -> duration" (the path with control
// characters escaped, the duration rounded to the millisecond).
Handler logRequisicoes(Handler proximo);

// The path as written to the log: bytes below 0x20 and 0x7F as \xNN, so that a
// request cannot forge log lines (core::escaparControles, which the log itself
// applies to every line as well).
std::string caminhoParaLog(std::string_view caminho);

}  // namespace orvalis::server
