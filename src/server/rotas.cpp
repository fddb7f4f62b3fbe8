#include "server/rotas.hpp"

#include <algorithm>
#include <memory>
#include <set>

namespace orvalis::server {

namespace {

// Empty pieces are kept: "/" gives one empty segment and "/a/" gives "a" and "", so a trailing
// slash makes a different path. Text without a leading slash gives no segments. The views point
// into `caminho`.
std::vector<std::string_view> segmentosDe(std::string_view caminho) {
  std::vector<std::string_view> s;
  if (caminho.empty() || caminho.front() != '/') return s;
  caminho.remove_prefix(1);
  for (;;) {
    const auto barra = caminho.find('/');
    s.push_back(caminho.substr(0, barra));
    if (barra == std::string_view::npos) break;
    caminho.remove_prefix(barra + 1);
  }
  return s;
}

// The next segment of a path after its leading "/" was taken; false past the last.
bool proximoSegmento(std::string_view& resto, bool& acabou, std::string_view& segmento) {
  if (acabou) return false;
  const auto barra = resto.find('/');
  segmento = resto.substr(0, barra);
  if (barra == std::string_view::npos) {
    acabou = true;
  } else {
    resto.remove_prefix(barra + 1);
  }
  return true;
}

bool respondePor(std::string_view metodoRota, std::string_view metodo) {
  return metodoRota == metodo || (metodoRota == "GET" && metodo == "HEAD");
}

}  // namespace

void responderTexto(Resposta& resp, unsigned status, std::string_view texto) {
  resp.status = status;
  // A length set for an earlier body would not fit the new one.
  resp.remover("Content-Length");
  resp.definir("Content-Type", "text/plain; charset=utf-8");
  resp.definir("X-Content-Type-Options", "nosniff");
  resp.corpo.assign(texto);
  resp.corpo += '\n';
}

Guarda emSequencia(std::vector<Guarda> guardas) {
  return [guardas = std::move(guardas)](const Requisicao& req, Resposta* resp) {
    return std::all_of(guardas.begin(), guardas.end(),
                       [&](const Guarda& g) { return g(req, resp); });
  };
}

// The guard decides before the request goes on and then hands back the next
// handler's own awaitable (or a finished one, having answered): it adds no
// coroutine frame of its own, and nothing of it is used once the next one runs.
Handler comGuarda(Guarda guarda, Handler proximo) {
  return [g = std::move(guarda), p = std::make_shared<const Handler>(std::move(proximo))](
             Requisicao& req, Resposta& resp) {
    return g(req, &resp) ? (*p)(req, resp) : http::Pronta();
  };
}

void TabelaRotas::adicionar(std::string metodo, std::string padrao, Handler handler,
                            http::LimiteCorpo limiteCorpo, Guarda guarda) {
  Rota r;
  r.metodo = std::move(metodo);
  r.qualquerCaminho = padrao == "*";
  if (!r.qualquerCaminho) {
    for (std::string_view s : segmentosDe(padrao)) {
      r.segmentos.emplace_back(s.starts_with('{') && s.ends_with('}') ? "{}" : std::string(s));
    }
  }
  r.handler = guarda ? comGuarda(guarda, std::move(handler)) : std::move(handler);
  r.limiteCorpo = limiteCorpo;
  r.guarda = std::move(guarda);
  rotas_.push_back(std::move(r));
}

bool TabelaRotas::casa(const Rota& r, std::string_view caminho, bool bruto,
                       std::vector<std::string>* parametros) {
  if (r.qualquerCaminho) return true;
  if (caminho.empty() || caminho.front() != '/') return r.segmentos.empty();
  // Walked in place: matching a request allocates only for the parameters it fills.
  std::string_view resto = caminho.substr(1);
  bool acabou = false;
  std::vector<std::string> valores;
  std::string_view parte;
  for (const std::string& esperado : r.segmentos) {
    if (!proximoSegmento(resto, acabou, parte)) return false;
    // Segments are split before decoding, so an escaped "/" stays inside its segment.
    const bool escapado = bruto && parte.find('%') != std::string_view::npos;
    std::optional<std::string> decodificada;
    if (escapado) {
      decodificada = http::DecodificarPercentual(parte);
      if (!decodificada) return false;
    }
    const std::string_view valor = escapado ? std::string_view(*decodificada) : parte;
    if (esperado == "{}") {
      if (valor.empty()) return false;
      if (parametros != nullptr) valores.emplace_back(valor);
    } else if (esperado != valor) {
      return false;
    }
  }
  if (!acabou) return false;  // more segments than the route has
  if (parametros != nullptr) *parametros = std::move(valores);
  return true;
}

const TabelaRotas::Rota* TabelaRotas::escolher(std::string_view metodo, std::string_view caminho,
                                               bool bruto,
                                               std::vector<std::string>* parametros) const {
  // A route naming the path beats the every-path one.
  const Rota* geral = nullptr;
  // Among routes that name the path, the first one added wins; the first every-path route is held
  // back until none of them matches.
  for (const Rota& r : rotas_) {
    if (!respondePor(r.metodo, metodo)) continue;
    if (r.qualquerCaminho) {
      if (geral == nullptr) geral = &r;
      continue;
    }
    if (casa(r, caminho, bruto, parametros)) return &r;
  }
  return geral;
}

http::LimiteCorpo TabelaRotas::limiteCorpo(const Requisicao& req) const {
  const bool bruto = !req.caminhoBruto.empty();
  const Rota* r = escolher(req.metodo, bruto ? req.caminhoBruto : req.caminho, bruto, nullptr);
  if (r == nullptr || r->limiteCorpo.maximo == 0) return {};
  if (r->guarda && !r->guarda(req, nullptr)) return {};
  return r->limiteCorpo;
}

boost::asio::awaitable<void> TabelaRotas::atender(Requisicao& req, Resposta& resp) const {
  const bool bruto = !req.caminhoBruto.empty();
  const std::string_view caminho = bruto ? req.caminhoBruto : req.caminho;
  if (const Rota* r = escolher(req.metodo, caminho, bruto, &req.parametros)) {
    // Set first, so that the route's awaitable is handed back as it is.
    if (req.metodo == "HEAD") resp.semCorpo = true;
    return r->handler(req, resp);
  }
  std::set<std::string> permitidos;
  for (const Rota& r : rotas_) {
    if (!casa(r, caminho, bruto, nullptr)) continue;
    permitidos.insert(r.metodo);
    if (r.metodo == "GET") permitidos.insert("HEAD");
  }
  std::string allow;
  for (const auto& m : permitidos) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  resp.definir("Allow", std::move(allow));
  responderTexto(resp, 405, "Method Not Allowed");
  return http::Pronta();
}

}  // namespace orvalis::server
