// What decides which requests reach the handlers: the browser-origin policy,
// the CORS and pairing guards, the loopback Host check, and the request log.
// They keep no state: the settings are read at every request, so a change
// applies from the next one on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "server/http.hpp"

namespace orvalis::server {

// Where the guards read the settings; config::Atual in the agent.
using FonteConfig = std::function<std::shared_ptr<const config::Config>()>;

// True for the four loopback origins of the two ports and for each configured
// origin, compared whole and byte for byte; false for "" or without settings.
bool origemPermitida(std::string_view origem, const FonteConfig& fonte);

// Answers pre-flights with 204, adds the CORS headers for allowed origins and
// refuses other origins with 403; requests without "Origin" pass untouched.
Handler comCORS(Handler proximo, FonteConfig fonte);

// Refuses a request whose "Origin" is not allowed with the CORS guard's 403,
// and adds no CORS headers: for routes outside the API that a page elsewhere
// must still not drive with a plain form (browsers send "Origin" on every POST).
Handler comOrigemConhecida(Handler proximo, FonteConfig fonte);

// When pairing is required, only requests whose "X-Pairing-Token" equals the
// configured token (compared in constant time) pass; others get 401.
Handler comPareamento(Handler proximo, FonteConfig fonte);

// Only requests whose Host names the loopback (127.0.0.1, localhost, [::1]) or
// the configured agent domain, with or without a port, reach `proximo`; any
// other gets 421. A page on a name pointed at 127.0.0.1 is same-origin with
// the listeners, and must not be able to read their answers.
Handler comHostLocal(Handler proximo, FonteConfig fonte);

// Runs `proximo`, then logs "METHOD path -> duration" (the path with control
// characters escaped, the duration rounded to the millisecond).
Handler logRequisicoes(Handler proximo);

// The path as written to the log: bytes below 0x20 and 0x7F as \xNN, so that a
// request cannot forge log lines (core::escaparControles, which the log itself
// applies to every line as well).
std::string caminhoParaLog(std::string_view caminho);

}  // namespace orvalis::server
