#include "server/handlers.hpp"

#include <tuple>

#include "core/codificacao.hpp"
#include "core/json.hpp"
#include "core/memoria_segura.hpp"
#include "logger/logger.hpp"
#include "server/corpos.hpp"
#include "update/update.hpp"

namespace orvalis::server {

std::string motivoDecodificacao(const Requisicao& req, const core::Erro& e) {
  if (req.corpoExcedeu && e.tipo() == core::TipoErro::FimInesperado) {
    return "http: request body too large";
  }
  return e.mensagem();
}

std::string textoJson(std::string_view s) {
  std::string r;
  core::json::escreverTexto(r, s);
  return r;
}

void responderJSON(Resposta& resp, unsigned status, std::string_view json) {
  resp.status = status;
  resp.definir("Content-Type", "application/json; charset=utf-8");
  resp.corpo.reserve(json.size() + 1);
  resp.corpo.assign(json);
  resp.corpo += '\n';
}

std::string objetoJson(const ObjetoJson& objeto) {
  std::string s = "{";
  for (const auto& [chave, valor] : objeto) {
    if (s.size() > 1) s += ',';
    core::json::escreverTexto(s, chave);
    s += ':';
    s += valor;
  }
  s += '}';
  return s;
}

void responderJSON(Resposta& resp, unsigned status, const ObjetoJson& objeto) {
  responderJSON(resp, status, objetoJson(objeto));
}

void responderErroTexto(Resposta& resp, unsigned status, std::string mensagem) {
  logger::Warn("{}", mensagem);
  responderJSON(resp, status, ObjetoJson{{"erro", textoJson(mensagem)}});
}

namespace {

// The two answers there can be, made once: a request only picks one.
const std::string& corpoStatus(bool exigirPareamento) {
  static const auto fazer = [](bool exigir) {
    return ObjetoJson{{"exigir_pareamento", exigir ? "true" : "false"},
                      {"status", textoJson("ativo")},
                      {"versao", textoJson(update::VersaoAgente)}};
  };
  static const std::string comPareamento = objetoJson(fazer(true));
  static const std::string semPareamento = objetoJson(fazer(false));
  return exigirPareamento ? comPareamento : semPareamento;
}

}  // namespace

Handler handlerStatus(FonteConfig fonte) {
  return [fonte = std::move(fonte)](Requisicao&, Resposta& resp) {
    const auto cfg = fonte();
    responderJSON(resp, 200, corpoStatus(cfg && cfg->ExigirPareamento));
    return http::Pronta();
  };
}

namespace {

boost::asio::awaitable<void> certificados(Contexto& c, Requisicao&, Resposta& resp) {
  // Listing enumerates the token store, which can be slow.
  auto lista = co_await executarBloqueante(c.pool, [&c] { return c.gerenciador.Listar(); });
  if (!lista) {
    responderErro(resp, 500, "falha ao listar certificados: {}", lista.error());
    co_return;
  }
  std::string arr = "[";
  for (const auto& info : *lista) {
    if (arr.size() > 1) arr += ',';
    certutil::EscreverJson(arr, info);
  }
  arr += ']';
  responderJSON(resp, 200, ObjetoJson{{"certificados", std::move(arr)}});
}

}  // namespace

Handler handlerCertificados(Contexto& c) {
  return [&c](Requisicao& req, Resposta& resp) { return certificados(c, req, resp); };
}

namespace {

// No room for the work, or nobody left to take the answer (then unlogged: it is no refusal).
void responderOcupado(const Requisicao& req, Resposta& resp) {
  if (req.foiAbandonada()) {
    resp.status = 503;
    return;
  }
  responderErroTexto(resp, 503, std::string(http::kMensagemOcupado));
  resp.definir("Retry-After", "1");
}

// Wipes the request's secrets on every way out of the handler.
template <typename... T>
class Limpeza {
 public:
  explicit Limpeza(T&... textos) : textos_(textos...) {}
  ~Limpeza() {
    std::apply([](auto&... t) { (core::limpar(t), ...); }, textos_);
  }
  Limpeza(const Limpeza&) = delete;
  Limpeza& operator=(const Limpeza&) = delete;

 private:
  std::tuple<T&...> textos_;
};

boost::asio::awaitable<void> carregarA1(Contexto& c, Requisicao& req, Resposta& resp) {
  RequisicaoCarregarA1 corpo;
  core::TextoSeguro& pfxBase64 = corpo.pfxBase64;
  core::TextoSeguro& senha = corpo.senha;
  core::BytesSeguros pfx;
  const Limpeza limpeza(req.corpo, pfxBase64, senha, pfx);
  if (auto r = decodificar(req.corpo, corpo); !r) {
    responderErro(resp, 400, "corpo da requisição inválido: {}",
                  motivoDecodificacao(req, r.error()));
    co_return;
  }
  core::limpar(req.corpo);
  if (pfxBase64.empty() || senha.empty()) {
    responderErro(resp, 400, "pfx_base64 e senha são obrigatórios");
    co_return;
  }
  if (auto r = core::deBase64Seguro(pfxBase64); !r) {
    responderErro(resp, 400, "pfx_base64 não é base64 válido: {}", r.error());
    co_return;
  } else {
    pfx = std::move(*r);
  }
  core::limpar(pfxBase64);
  // Key derivation takes a while: off the I/O threads, one file per core at a
  // time, and not at all once the client has gone.
  auto info = co_await executarLimitado(c.poolCPU, kFilaPFX, req.abandonada, [&c, &pfx, &senha] {
    return c.gerenciador.CarregarA1(pfx, senha);
  });
  if (!info) {
    responderOcupado(req, resp);
    co_return;
  }
  if (!*info) {
    responderErroTexto(resp, 422, info->error().mensagem());
    co_return;
  }
  std::string json;
  certutil::EscreverJson(json, **info);
  responderJSON(resp, 200, json);
}

}  // namespace

Handler handlerCarregarA1(Contexto& c) {
  return [&c](Requisicao& req, Resposta& resp) { return carregarA1(c, req, resp); };
}

namespace {

boost::asio::awaitable<void> descarregarA1(Contexto& c, Requisicao& req, Resposta& resp) {
  const std::string id = req.parametros.empty() ? std::string() : req.parametros.back();
  const bool removido = c.gerenciador.DescarregarA1(id);
  responderJSON(resp, removido ? 200 : 404, ObjetoJson{{"removido", removido ? "true" : "false"}});
  co_return;
}

}  // namespace

Handler handlerDescarregarA1(Contexto& c) {
  return [&c](Requisicao& req, Resposta& resp) { return descarregarA1(c, req, resp); };
}

namespace {

boost::asio::awaitable<void> assinarHash(Contexto& c, Requisicao& req, Resposta& resp) {
  RequisicaoAssinar corpo;
  if (auto r = decodificar(req.corpo, corpo); !r) {
    responderErro(resp, 400, "corpo da requisição inválido: {}",
                  motivoDecodificacao(req, r.error()));
    co_return;
  }
  const std::string& id = corpo.certificadoId;
  const std::string& algoritmo = corpo.algoritmo;
  if (id.empty() || corpo.hashBase64.empty()) {
    responderErro(resp, 400, "certificado_id e hash_base64 são obrigatórios");
    co_return;
  }
  auto digest = core::deBase64(corpo.hashBase64);
  if (!digest) {
    responderErro(resp, 400, "hash_base64 não é base64 válido: {}", digest.error());
    co_return;
  }
  auto plano = c.gerenciador.PlanejarAssinatura(id, std::move(*digest), algoritmo);
  if (!plano) {
    responderErroTexto(resp, 400, plano.error().mensagem());
    co_return;
  }
  // A cheap A1 signature (well under a millisecond) runs right here; a costly
  // one goes to the CPU workers, so the I/O thread keeps serving; a store
  // signature may wait for minutes on the token's PIN dialog, so it goes to
  // the pool of blocking calls.
  std::optional<core::Resultado<core::Bytes>> assinatura;  // nullopt: no room for it
  switch (plano->Onde()) {
    case signer::Execucao::Imediata:
      assinatura = plano->Assinar();
      break;
    case signer::Execucao::CPU:
      assinatura = co_await executarLimitado(c.poolCPU, kFilaAssinaturas, req.abandonada,
                                             [&plano] { return plano->Assinar(); });
      break;
    case signer::Execucao::Bloqueante: {
      const auto naLoja = c.assinaturasNaLoja;
      if (naLoja->fetch_add(1) >= kMaxAssinaturasNaLoja) {
        naLoja->fetch_sub(1);
        break;
      }
      struct Saida {
        std::shared_ptr<std::atomic<std::size_t>> n;
        ~Saida() { n->fetch_sub(1); }
      } saida{naLoja};
      assinatura = co_await executarBloqueante(c.pool, [&plano] { return plano->Assinar(); });
      break;
    }
  }
  if (!assinatura) {
    responderOcupado(req, resp);
    co_return;
  }
  if (!*assinatura) {
    responderErro(resp, 422, "falha ao assinar: {}", assinatura->error());
    co_return;
  }
  logger::Info("hash assinado com sucesso: certificado={} algoritmo={}",
               std::string_view(id).substr(0, 12), algoritmo);
  // Base64 never needs escaping in JSON.
  std::string json = "{\"assinatura_base64\":\"";
  json += core::base64(**assinatura);
  json += "\"}";
  responderJSON(resp, 200, json);
}

}  // namespace

Handler handlerAssinarHash(Contexto& c) {
  return [&c](Requisicao& req, Resposta& resp) { return assinarHash(c, req, resp); };
}

}  // namespace orvalis::server
