// The route table shared by both listeners: method-and-path routes, a route
// for OPTIONS on every path, <id> segments, HEAD answered by GET routes, and
// 405 with "Allow" for a path whose routes take other methods. Built once,
// read-only afterwards (safe from any thread).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "http/limites.hpp"

namespace orvalis::server {

// The API is written in the engine's terms.
using http::Cabecalhos;
using http::Handler;
using http::Requisicao;
using http::Resposta;

// A guard: whether a request goes on to what it guards, decided from the
// request's headers alone. Given the answer, it also writes there what it adds
// to every answer (the CORS headers) and, when it refuses, its refusal; given
// none, it only judges, as the listener asks before reading a body. The same
// call makes both decisions, so they cannot differ.
using Guarda = std::function<bool(const Requisicao& req, Resposta* resp)>;

// The guards in turn, each once those before it passed; the first to refuse answers.
Guarda emSequencia(std::vector<Guarda> guardas);

// `proximo` behind `guarda`: a request it refuses gets the guard's answer instead.
Handler comGuarda(Guarda guarda, Handler proximo);

class TabelaRotas {
 public:
  // `padrao`: "/" (the root alone), "/a/b", "/a/{id}" (one non-empty
  // segment, passed decoded), or "*" (every path). `limiteCorpo`: how many
  // body bytes the handler reads (0: none). `guarda`: the route's guard, if
  // any; the handler runs behind it, and the body of a request it refuses is
  // never read.
  void adicionar(std::string metodo, std::string padrao, Handler handler,
                 http::LimiteCorpo limiteCorpo = {}, Guarda guarda = {});

  // The body limit of the route that will answer this request: 0 when the
  // route reads none or its guards refuse the request.
  http::LimiteCorpo limiteCorpo(const Requisicao& req) const;

  // Routes the request: the handler's answer, or 405 from the table itself.
  boost::asio::awaitable<void> atender(Requisicao& req, Resposta& resp) const;

 private:
  struct Rota {
    std::string metodo;
    std::vector<std::string> segmentos;  // "{}" marks a parameter
    bool qualquerCaminho = false;
    Handler handler;  // behind the guard
    http::LimiteCorpo limiteCorpo;
    Guarda guarda;
  };
  // Whether the route's path matches; fills the decoded parameters.
  // `bruto`: the path still has its escapes, decoded segment by segment.
  static bool casa(const Rota& r, std::string_view caminho, bool bruto,
                   std::vector<std::string>* parametros);
  const Rota* escolher(std::string_view metodo, std::string_view caminho, bool bruto,
                       std::vector<std::string>* parametros) const;

  std::vector<Rota> rotas_;
};

// A plain-text answer ("text/plain; charset=utf-8", nosniff, the text and a line feed).
void responderTexto(Resposta& resp, unsigned status, std::string_view texto);

}  // namespace orvalis::server
