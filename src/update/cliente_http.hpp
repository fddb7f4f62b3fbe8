// The update's HTTPS client over libcurl: GET only, https addresses only (the
// first and every redirect's), no headers of the agent's own, redirects
// followed (at most 10), the system's trusted roots, proxies from HTTPS_PROXY
// and NO_PROXY, and one overall time limit per request that covers
// connecting, every redirect and the whole body.
// Stateless: each request has its own connection state, so one client may be
// used from several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/erro.hpp"

namespace orvalis::update {

// Takes one piece of a body; an error stops the transfer and is reported as is.
using Receptor = std::function<core::Resultado<void>(std::string_view pedaco)>;

struct RespostaHttp {
  long status = 0;  // of the final response, after redirects
  // Only for status 200: whether the body arrived in full and `Receptor`
  // took every piece (a time limit reached while it arrives fails here).
  core::Resultado<void> corpo;
};

// The scheme `url` starts with, as written (RFC 3986's letters, digits, "+",
// "-" and "." before the first ":"); empty when it has none.
std::string_view esquemaDe(std::string_view url);
// Whether that scheme is https, in any case.
bool ehHttps(std::string_view url);

class ClienteHttp {
 public:
  // `arquivoCA`: tests only, a PEM file of roots trusted besides the system's.
  explicit ClienteHttp(std::chrono::milliseconds limite, std::string arquivoCA = {});

  // Sends GET `url`. Fails when no final response arrived (the text is
  // `Get "url": motivo`, with the address of the failing request), and,
  // before asking it anything, when `url` or a redirect's address is not
  // https ("esquema \"http\" recusado: somente https é permitido",
  // "redirecionamento para \"http://…\" recusado: esquema \"http\", somente
  // https é permitido"). For a
  // status other than 200 the body is not read; for 200 it goes, piece by
  // piece, to `receber`.
  core::Resultado<RespostaHttp> obter(const std::string& url, const Receptor& receber) const;

 private:
  std::chrono::milliseconds limite_;
  std::string arquivoCA_;
};

}  // namespace orvalis::update
