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

#include "server/http.hpp"
#include "server/limites.hpp"

namespace orvalis::server {

using Admissao = std::function<bool(const Requisicao&)>;

class TabelaRotas {
 public:
  // `padrao`: "/" (the root alone), "/a/b", "/a/{id}" (one non-empty
  // segment, passed decoded), or "*" (every path). `limiteCorpo`: how many
  // body bytes the handler reads (0: none). `admite`: whether the route's
  // guards will let the request through, judged from its headers; the body of
  // a request they refuse is never read.
  void adicionar(std::string metodo, std::string padrao, Handler handler,
                 LimiteCorpo limiteCorpo = {}, Admissao admite = {});

  // The body limit of the route that will answer this request: 0 when the
  // route reads none or its guards refuse the request.
  LimiteCorpo limiteCorpo(const Requisicao& req) const;

  // Routes the request: the handler's answer, or 405 from the table itself.
  boost::asio::awaitable<void> atender(Requisicao& req, Resposta& resp) const;

 private:
  struct Rota {
    std::string metodo;
    std::vector<std::string> segmentos;  // "{}" marks a parameter
    bool qualquerCaminho = false;
    Handler handler;
    LimiteCorpo limiteCorpo;
    Admissao admite;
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
