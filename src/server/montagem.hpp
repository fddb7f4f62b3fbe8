// The service as its listeners see it: the route table with each route's
// guards and body limit, and a listener's handler and body limit around it.
// Servico::Novo puts them together with the sockets; apart from it they can
// be driven without sockets or TLS.
#pragma once

#include <cstddef>
#include <functional>

#include "http/http.hpp"
#include "http/limites.hpp"
#include "server/guardas.hpp"
#include "server/handlers.hpp"
#include "server/handlers_config.hpp"
#include "server/rotas.hpp"

namespace orvalis::server {

// Fills `t` with the signing API's and the configuration interface's routes.
// `c` (and what `config` refers to) must outlive the table.
void montarRotas(TabelaRotas& t, Contexto& c, ContextoConfig config, const Portas& portas);

// What a listener serves: the request log around the Host check around the
// table, and the body limit of each request (0 for one the guards refuse).
// Both refer to `t`, which must outlive them.
struct Ouvinte {
  Handler handler;
  std::function<http::LimiteCorpo(const Requisicao&)> limiteCorpo;
};
Ouvinte montarOuvinte(const TabelaRotas& t, FonteConfig fonte, LocalhostProprio localhost);

}  // namespace orvalis::server
