// The application's view of one HTTP exchange, independent of the network
// code: handlers read a Requisicao and fill a Resposta. Handlers are
// coroutines so that slow work (a token's PIN dialog) can be awaited off the
// I/O threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/memoria_segura.hpp"

namespace orvalis::http {

// Header names (and host names) compare without regard to ASCII case.
bool MesmoNome(std::string_view a, std::string_view b);

using Cabecalhos = std::vector<std::pair<std::string, std::string>>;

struct Requisicao {
  std::string metodo;                   // as sent: "GET", "OPTIONS"…
  std::string caminho;                  // percent-decoded path, without the query
  std::string caminhoBruto;             // the same as sent, escapes kept ("" when not known)
  Cabecalhos cabecalhos;                // in arrival order, repeated names kept
  core::TextoSeguro corpo;              // at most the route's body limit; wiped when freed
  bool corpoExcedeu = false;            // the body went on past the limit
  std::vector<std::string> parametros;  // decoded <id> segments of the matched route
  // Raised by the server once the connection is gone (closed by the client or
  // by a deadline): queued work for the request can then be dropped.
  std::shared_ptr<const std::atomic<bool>> abandonada;
  // When the listener had the whole header block (the body still to come);
  // the epoch for a request that no listener read.
  std::chrono::steady_clock::time_point cabecalhosLidos{};

  bool foiAbandonada() const { return abandonada && abandonada->load(std::memory_order_relaxed); }

  // The first value of the header, or "" when absent.
  std::string_view cabecalho(std::string_view nome) const;
};

struct Resposta {
  unsigned status = 200;
  Cabecalhos cabecalhos;
  std::string corpo;
  bool semCorpo = false;  // HEAD: headers as for GET, no body

  // Sets the header, replacing any earlier value of the same name.
  void definir(std::string_view nome, std::string valor);
  void remover(std::string_view nome);
  std::string_view cabecalho(std::string_view nome) const;
};

// "%xx" escapes decoded; nullopt for a malformed one.
std::optional<std::string> DecodificarPercentual(std::string_view s);

// The answer (503) when the agent has no room for a request's body or work.
inline constexpr std::string_view kMensagemOcupado =
    "agente ocupado: muitas requisições em andamento; tente novamente em instantes";

using Handler = std::function<boost::asio::awaitable<void>(Requisicao&, Resposta&)>;

// An awaitable with nothing left to do, for a handler that has already answered.
boost::asio::awaitable<void> Pronta();

}  // namespace orvalis::http
