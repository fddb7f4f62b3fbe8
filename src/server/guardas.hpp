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
#include "server/rotas.hpp"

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
  // http::OpcoesServidor::localhostProprio).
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
Guarda guardaCORS(FonteConfig fonte, Portas portas = {});

// Refuses a request whose "Origin" is not allowed with the CORS guard's 403,
// and adds no CORS headers: for routes outside the API that a page elsewhere
// must still not drive with a plain form (browsers send "Origin" on every POST).
Guarda guardaOrigemConhecida(FonteConfig fonte, Portas portas = {});

// When pairing is required, only requests whose "X-Pairing-Token" equals the
// configured token (compared in constant time) pass; others get 401.
Guarda guardaPareamento(FonteConfig fonte);

// Only requests whose Host names the loopback (127.0.0.1, localhost, [::1]) or
// the configured agent domain, with or without a port, pass; any other gets
// 421. A page on a name pointed at 127.0.0.1 is same-origin with the
// listeners, and must not be able to read their answers.
// With `localhost`, that name passes only while its flag is up.
Guarda guardaHostLocal(FonteConfig fonte, LocalhostProprio localhost = {});

// Runs `proximo`, then logs "METHOD path -> duration" (the path with control
// characters escaped, the duration rounded to the millisecond). The duration
// counts from the moment the listener had the request's headers, so the time
// its body took to arrive is in it; a request that no listener read counts
// from the call.
Handler logRequisicoes(Handler proximo);

// The path as written to the log: bytes below 0x20 and 0x7F as \xNN, so that a
// request cannot forge log lines (core::escaparControles, which the log itself
// applies to every line as well).
std::string caminhoParaLog(std::string_view caminho);

}  // namespace orvalis::server
