// The configuration interface's three routes: the page, its data and the
// start-at-login switch. They sit on the shared route table behind neither the
// CORS nor the pairing guard.
#pragma once

#include <cstddef>
#include <functional>

#include "core/erro.hpp"
#include "http/http.hpp"
#include "platform/autostart/autostart.hpp"
#include "server/guardas.hpp"
#include "server/pool_bloqueante.hpp"

namespace orvalis::server {

// The switch's body is a single boolean ({"habilitar":true}); anything this
// large is not one.
inline constexpr std::size_t kLimiteCorpoConfig = 4'096;

// What the switch needs; copied into its handler. `pool` and `registro` outlive it.
struct ContextoConfig {
  PoolBloqueante& pool;
  platform::autostart::Api& registro;
  // Sets IniciarComWindows and saves, under the store's lock
  // (config::AlterarIniciarComWindows in the agent).
  std::function<core::Resultado<void>(bool)> alterarIniciarComWindows;
};

// GET /: the embedded page, "text/html; charset=utf-8".
Handler handlerPaginaConfig();
// GET /config/dados: the settings the page shows; 500 without settings.
Handler handlerConfigDados(FonteConfig fonte);
// POST /config/autostart: {"habilitar": bool}. The registration changes
// first; only then the setting, whose save does not change the answer.
Handler handlerConfigAutostart(ContextoConfig c);

}  // namespace orvalis::server
