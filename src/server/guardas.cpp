#include "server/guardas.hpp"

#include <openssl/crypto.h>

#include <chrono>

#include "core/formato.hpp"
#include "logger/logger.hpp"
#include "server/rotas.hpp"

namespace orvalis::server {

namespace {

bool SoDigitos(std::string_view s) { return s.find_first_not_of("0123456789") == s.npos; }

// The host part of a Host header: "[::1]:47100" → "[::1]", "localhost:1" → "localhost";
// empty when what follows the host is not a port.
std::string_view semPorta(std::string_view host) {
  if (host.starts_with('[')) {
    const auto fim = host.find(']');
    if (fim == std::string_view::npos) return {};
    const std::string_view resto = host.substr(fim + 1);
    if (!resto.empty() && (!resto.starts_with(':') || !SoDigitos(resto.substr(1)))) return {};
    return host.substr(0, fim + 1);
  }
  const auto doisPontos = host.find(':');
  if (doisPontos == std::string_view::npos) return host;
  if (!SoDigitos(host.substr(doisPontos + 1))) return {};
  return host.substr(0, doisPontos);
}

}  // namespace

namespace {

bool portaPropria(const std::atomic<unsigned>* propria, const std::string& porta) {
  return propria == nullptr || (propria->load(std::memory_order_relaxed) != 0 &&
                                std::to_string(propria->load(std::memory_order_relaxed)) == porta);
}

}  // namespace

bool origemPermitida(std::string_view origem, const FonteConfig& fonte,
                     const PortasProprias* portas) {
  if (origem.empty()) return false;
  const auto cfg = fonte();
  if (!cfg) return false;
  // "localhost" may be answered on [::1] by another program.
  const auto nomeProprio = [&](const std::atomic<bool>* flag) {
    return flag == nullptr || flag->load(std::memory_order_relaxed);
  };
  if ((origem == "https://127.0.0.1:" + cfg->Porta ||
       (origem == "https://localhost:" + cfg->Porta &&
        nomeProprio(portas ? &portas->httpsLocalhost : nullptr))) &&
      portaPropria(portas ? &portas->https : nullptr, cfg->Porta)) {
    return true;
  }
  if ((origem == "http://127.0.0.1:" + cfg->PortaUI ||
       (origem == "http://localhost:" + cfg->PortaUI &&
        nomeProprio(portas ? &portas->uiLocalhost : nullptr))) &&
      portaPropria(portas ? &portas->ui : nullptr, cfg->PortaUI)) {
    return true;
  }
  if (!cfg->OrigensPermitidas) return false;
  for (const auto& o : *cfg->OrigensPermitidas) {
    if (origem == o) return true;
  }
  return false;
}

namespace {

bool origemAdmitida(const Requisicao& req, const FonteConfig& fonte, const PortasProprias* portas) {
  const std::string_view origem = req.cabecalho("Origin");
  return origem.empty() || origemPermitida(origem, fonte, portas);
}

bool pareamentoAdmitido(const Requisicao& req, const FonteConfig& fonte) {
  const auto cfg = fonte();
  if (!cfg || !cfg->ExigirPareamento) return true;
  const std::string_view token = req.cabecalho("X-Pairing-Token");
  const std::string& esperado = cfg->TokenPareamento;
  return !token.empty() && token.size() == esperado.size() &&
         CRYPTO_memcmp(token.data(), esperado.data(), token.size()) == 0;
}

bool hostAdmitido(const Requisicao& req, const FonteConfig& fonte,
                  const std::atomic<bool>* localhost) {
  const std::string_view host = semPorta(req.cabecalho("Host"));
  if (host == "127.0.0.1" || host == "[::1]") return true;
  if (http::MesmoNome(host, "localhost")) {
    return localhost == nullptr || localhost->load(std::memory_order_relaxed);
  }
  if (host.empty()) return false;
  const auto cfg = fonte();
  return cfg && !cfg->DominioAgente.empty() && http::MesmoNome(host, cfg->DominioAgente);
}

// A guard that only lets through or refuses: `admite` decides, `recusa` is the
// refusal's answer.
template <typename Admite>
Guarda recusaSenao(Admite admite, unsigned status, std::string_view recusa) {
  return [admite = std::move(admite), status, recusa](const Requisicao& req, Resposta* resp) {
    if (admite(req)) return true;
    if (resp != nullptr) responderTexto(*resp, status, recusa);
    return false;
  };
}

constexpr std::string_view kRecusaOrigem = R"({"erro":"origem não autorizada"})";

}  // namespace

Guarda guardaCORS(FonteConfig fonte, Portas portas) {
  return [fonte = std::move(fonte), portas = std::move(portas)](const Requisicao& req,
                                                                Resposta* resp) {
    const std::string_view origem = req.cabecalho("Origin");
    const bool permitida = origemPermitida(origem, fonte, portas.get());
    if (resp != nullptr && permitida) {
      resp->definir("Access-Control-Allow-Origin", std::string(origem));
      resp->definir("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
      resp->definir("Access-Control-Allow-Headers", "Content-Type, X-Pairing-Token");
      resp->definir("Vary", "Origin");
    }
    // A pre-flight is answered here, whatever its origin.
    if (req.metodo == "OPTIONS") {
      if (resp != nullptr) resp->status = 204;
      return false;
    }
    if (origem.empty() || permitida) return true;
    if (resp != nullptr) responderTexto(*resp, 403, kRecusaOrigem);
    return false;
  };
}

Guarda guardaOrigemConhecida(FonteConfig fonte, Portas portas) {
  return recusaSenao(
      [fonte = std::move(fonte), portas = std::move(portas)](const Requisicao& req) {
        return origemAdmitida(req, fonte, portas.get());
      },
      403, kRecusaOrigem);
}

Guarda guardaPareamento(FonteConfig fonte) {
  return recusaSenao(
      [fonte = std::move(fonte)](const Requisicao& req) { return pareamentoAdmitido(req, fonte); },
      401, R"({"erro":"token de pareamento ausente ou inválido"})");
}

Guarda guardaHostLocal(FonteConfig fonte, LocalhostProprio localhost) {
  return recusaSenao(
      [fonte = std::move(fonte), localhost = std::move(localhost)](const Requisicao& req) {
        return hostAdmitido(req, fonte, localhost.get());
      },
      421, R"({"erro":"host não autorizado"})");
}

std::string caminhoParaLog(std::string_view caminho) { return core::escaparControles(caminho); }

namespace {

// A coroutine, unlike the guards: its line follows the answer.
boost::asio::awaitable<void> registrar(std::shared_ptr<const Handler> proximo, Requisicao& req,
                                       Resposta& resp) {
  const auto inicio = req.cabecalhosLidos != std::chrono::steady_clock::time_point{}
                          ? req.cabecalhosLidos
                          : std::chrono::steady_clock::now();
  co_await (*proximo)(req, resp);
  const auto duracao = std::chrono::steady_clock::now() - inicio;
  logger::Info("{} {} -> {}", req.metodo, caminhoParaLog(req.caminho), core::duracaoMs(duracao));
}

}  // namespace

Handler logRequisicoes(Handler proximo) {
  return [p = std::make_shared<const Handler>(std::move(proximo))](
             Requisicao& req, Resposta& resp) { return registrar(p, req, resp); };
}

}  // namespace orvalis::server
