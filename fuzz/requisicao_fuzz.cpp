// libFuzzer target for the whole road of a request: the bytes one client
// sends (one request or several, pipelined, chunked, cut short) go through
// the connection's parser, limits and keep-alive logic, the Host check, the
// CORS and pairing guards, the route table and the handlers, over a stream in
// memory and a signing engine whose certificate store is a counting fake.
//
// Besides crashes, leaks and undefined behaviour, it stops on the first input
// that breaks one of these:
//  - what the server wrote is a sequence of well-formed HTTP answers: one per
//    request the handlers saw, in order and with the status they chose, plus
//    at most one refusal of the server's own, last and closing;
//  - the requests the handlers saw are the input's complete requests, in
//    order, as a separate parser reads them, and a kept-alive connection
//    ends only after every complete request has its answer;
//  - a request that the Host check, the CORS guard or the pairing guard must
//    refuse gets that refusal, its body is not read, and nothing behind the
//    guard moves: neither the certificate store, nor the A1 sessions, nor
//    the start-at-login registration;
//  - CORS headers name only the request's own origin, and only an allowed one;
//  - no answer carries the pairing token, except GET /config/dados, which
//    exists to show it, and none carries a password sent in a request.
//
// The first byte of an input chooses the setting and the client's manner (see
// Opcoes); the rest is what the client sends. The certificate in the fake
// store and the A1 file loaded before each input come from the folder named
// by ORVALIS_FUZZ_DADOS ("dados" by default), which fuzz/requisicao.sh makes.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "certutil/certutil.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "fakes/autostart_falso.hpp"
#include "http/fluxo_memoria.hpp"
#include "logger/logger.hpp"
#include "platform/certstore/certstore.hpp"
#include "server/montagem.hpp"
#include "signer/gerenciador.hpp"
#include "signer/pkcs12.hpp"

namespace {

using namespace orvalis;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace cs = platform::certstore;
using server::Requisicao;
using server::Resposta;

constexpr std::string_view kToken = "7f3a9c0d5e2b4a6f8c1d3e5f7a9b0c2d4e6f8a1b3c5d7e9f";
// The password of the A1 file in the data folder, which the seeds send too.
constexpr std::string_view kSenha = "S3nha#Sentinela!";
constexpr std::string_view kDominio = "agente.orvalis.test";
constexpr std::string_view kOrigens[] = {"https://127.0.0.1:47100", "https://localhost:47100",
                                         "http://127.0.0.1:47101", "http://localhost:47101",
                                         "https://app.orvalis.com.br"};

constexpr std::string_view kRecusaHost = "{\"erro\":\"host não autorizado\"}\n";
constexpr std::string_view kRecusaOrigem = "{\"erro\":\"origem não autorizada\"}\n";
constexpr std::string_view kRecusaToken =
    "{\"erro\":\"token de pareamento ausente ou inválido\"}\n";

[[noreturn]] void violou(std::string_view propriedade, std::string_view detalhe = {}) {
  std::fprintf(stderr, "\n*** propriedade violada: %.*s\n%.*s\n",
               static_cast<int>(propriedade.size()), propriedade.data(),
               static_cast<int>(detalhe.size()), detalhe.data());
  std::abort();
}

// The personal store holding one certificate whose key signs anything: counts
// every call and keeps the handles given out, so that a call made past a
// guard, a handle left open or one given back twice all show.
class LojaContada final : public cs::Api {
 public:
  explicit LojaContada(core::Bytes der) : der_(std::move(der)) {}

  std::size_t chamadas() const { return chamadas_.load(std::memory_order_relaxed); }
  // Handles still held and handles used without being held.
  std::pair<std::size_t, std::size_t> pendencias() const {
    std::lock_guard t(mu_);
    return {vivos_.size(), invalidos_};
  }

  core::Resultado<cs::Store> abrirStore(std::string_view) override { return dar(); }
  cs::Contexto proximo(cs::Store store, cs::Contexto anterior) override {
    ++chamadas_;
    std::lock_guard t(mu_);
    usar(store);
    if (anterior != 0) {
      soltar(anterior);
      return 0;
    }
    return novo();
  }
  std::span<const std::uint8_t> bytes(cs::Contexto c) override {
    ++chamadas_;
    std::lock_guard t(mu_);
    usar(c);
    return der_;
  }
  cs::Contexto duplicar(cs::Contexto c) override {
    ++chamadas_;
    std::lock_guard t(mu_);
    usar(c);
    return novo();
  }
  bool liberar(cs::Contexto c) override { return devolver(c); }
  bool fecharStore(cs::Store s) override { return devolver(s); }
  core::Resultado<cs::Chave> adquirirChave(cs::Contexto c, std::uint32_t) override {
    ++chamadas_;
    std::lock_guard t(mu_);
    usar(c);
    return novo();
  }
  cs::RespostaAssinatura assinar(cs::Chave k, const void*, std::span<const std::uint8_t>,
                                 std::span<std::uint8_t> saida, std::uint32_t) override {
    ++chamadas_;
    {
      std::lock_guard t(mu_);
      usar(k);
    }
    constexpr std::uint32_t kTamanho = 64;  // r and s of P-256
    if (saida.data() == nullptr) return {0, kTamanho};
    if (saida.size() < kTamanho) return {0x80090028, kTamanho};  // NTE_BUFFER_TOO_SMALL
    std::fill_n(saida.begin(), kTamanho, std::uint8_t{0x5A});
    return {0, kTamanho};
  }
  cs::Status liberarChave(cs::Chave k) override { return devolver(k) ? 0 : 0x80090026; }

 private:
  core::Resultado<std::uintptr_t> dar() {
    ++chamadas_;
    std::lock_guard t(mu_);
    return novo();
  }
  bool devolver(std::uintptr_t h) {
    ++chamadas_;
    std::lock_guard t(mu_);
    return soltar(h);
  }
  std::uintptr_t novo() {
    vivos_.insert(++ultimo_);
    return ultimo_;
  }
  void usar(std::uintptr_t h) {
    if (!vivos_.contains(h)) ++invalidos_;
  }
  bool soltar(std::uintptr_t h) {
    if (vivos_.erase(h) == 1) return true;
    ++invalidos_;
    return false;
  }

  const core::Bytes der_;
  std::atomic<std::size_t> chamadas_{0};
  mutable std::mutex mu_;
  std::uintptr_t ultimo_ = 0x1000;  // guarded by mu_
  std::set<std::uintptr_t> vivos_;  // guarded by mu_
  std::size_t invalidos_ = 0;       // guarded by mu_
};

core::Bytes lerArquivo(const std::string& caminho) {
  std::ifstream f(caminho, std::ios::binary);
  if (!f) violou("dados do fuzzer ausentes", caminho + " (rode fuzz/requisicao.sh)");
  return core::Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::shared_ptr<const config::Config> configuracao(bool exigirPareamento) {
  config::Config c;
  c.Porta = "47100";
  c.PortaUI = "47101";
  c.DominioAgente = std::string(kDominio);
  c.OrigensPermitidas = std::vector<std::string>{std::string(kOrigens[4])};
  c.ExigirPareamento = exigirPareamento;
  c.TokenPareamento = std::string(kToken);
  c.IniciarComWindows = false;
  return std::make_shared<const config::Config>(std::move(c));
}

// What is observable behind the guards.
struct Efeitos {
  std::size_t loja = 0;
  std::vector<const void*> sessoesA1;  // an identity per session: a reload makes a new one
  int registro = 0;                    // start-at-login changes and settings saved

  bool motorIgual(const Efeitos& o) const { return loja == o.loja && sessoesA1 == o.sessoesA1; }
};

enum class Rota {
  Nenhuma,
  Status,
  Lista,
  Carregar,
  Descarregar,
  Assinar,
  Preflight,
  Pagina,
  Dados,
  Autostart
};

bool rotaDaAPI(Rota r) {
  return r == Rota::Lista || r == Rota::Carregar || r == Rota::Descarregar || r == Rota::Assinar;
}
bool rotaComCORS(Rota r) { return rotaDaAPI(r) || r == Rota::Status || r == Rota::Preflight; }

// A request as the handlers saw it, and the status they gave it.
struct Visto {
  std::string metodo;
  std::string caminhoBruto;
  unsigned status = 0;
  bool mostraToken = false;  // an answer of GET /config/dados
};

// Everything one input touches. The guards and the handlers run on the
// thread that runs the conversation; the engine also on the pools' threads.
struct Ambiente {
  Ambiente()
      : comPareamento(configuracao(true)),
        semPareamento(configuracao(false)),
        atual(comPareamento),
        dados(std::getenv("ORVALIS_FUZZ_DADOS") ? std::getenv("ORVALIS_FUZZ_DADOS") : "dados"),
        loja(std::make_shared<LojaContada>(lerArquivo(dados + "/loja.der"))),
        // Sessions never expire here, so none ends in the middle of an input.
        gerenciador(
            loja,
            signer::OpcoesA1{.agora = [] { return std::chrono::steady_clock::time_point{}; }}),
        contexto{gerenciador, pool, [this] { return atual; }, poolCPU},
        pfx(lerArquivo(dados + "/a1.pfx")) {
    server::montarRotas(rotas, contexto,
                        {pool, autostart,
                         [this](bool) -> core::Resultado<void> {
                           ++salvamentos;
                           return {};
                         }},
                        nullptr);
    ouvinte = server::montarOuvinte(rotas, contexto.fonte, nullptr);
    http::OpcoesServidor o;
    o.handler = [this](Requisicao& req, Resposta& resp) { return observar(req, resp); };
    o.limiteCorpo = ouvinte.limiteCorpo;
    // Small enough that inputs of a few kilobytes reach the 431 and 503 refusals.
    o.limites.maxCabecalho = 8192;
    o.orcamento = std::make_shared<http::OrcamentoCorpos>(4u << 20);
    estado = std::make_shared<http::internal::EstadoServidor>(grupo, std::move(o));
    recarregarA1();
  }

  Efeitos efeitos() {
    Efeitos e;
    e.loja = loja->chamadas();
    for (const auto& s : gerenciador.A1().Listar()) e.sessoesA1.push_back(s.get());
    e.registro = autostart.habilitacoes() + autostart.desabilitacoes() + salvamentos.load();
    return e;
  }

  // Before each input the A1 store holds exactly the data folder's file, so
  // that a DELETE past a guard would show, and no input leaves state behind.
  void recarregarA1() {
    for (const auto& s : gerenciador.A1().Listar()) {
      const std::string id = certutil::FingerprintID(s->Certificado());
      if (id != idA1) gerenciador.DescarregarA1(id);
    }
    if (!idA1.empty() && gerenciador.A1().Buscar(idA1)) return;
    auto r = gerenciador.CarregarA1(pfx, kSenha);
    if (!r) violou("o arquivo A1 dos dados não abre", r.error().mensagem());
    idA1 = r->ID;
  }

  boost::asio::awaitable<void> observar(Requisicao& req, Resposta& resp);

  const std::shared_ptr<const config::Config> comPareamento, semPareamento;
  std::shared_ptr<const config::Config> atual;
  const std::string dados;
  std::shared_ptr<LojaContada> loja;
  server::PoolBloqueante pool{2, 8};
  server::PoolBloqueante poolCPU{1, 1};
  signer::Gerenciador gerenciador;
  teste::AutostartFalso autostart;
  std::atomic<int> salvamentos{0};
  server::Contexto contexto;
  server::TabelaRotas rotas;
  server::Ouvinte ouvinte;
  http::ContextosIO grupo{1};
  std::shared_ptr<http::internal::EstadoServidor> estado;
  const core::Bytes pfx;
  std::string idA1;
  std::vector<Visto> vistos;  // this input's requests, in order
};

Ambiente* ambiente = nullptr;

std::string_view primeiro(const Requisicao& req, std::string_view nome) {
  for (const auto& [n, v] : req.cabecalhos) {
    if (http::MesmoNome(n, nome)) return v;
  }
  return {};
}

Rota rotaDe(std::string_view metodo, std::string_view bruto) {
  if (metodo == "OPTIONS") return Rota::Preflight;
  if (bruto.empty() || bruto.front() != '/') return Rota::Nenhuma;
  std::vector<std::string> s;
  bruto.remove_prefix(1);
  for (;;) {
    const auto barra = bruto.find('/');
    auto parte = http::DecodificarPercentual(bruto.substr(0, barra));
    if (!parte) return Rota::Nenhuma;
    s.push_back(std::move(*parte));
    if (barra == std::string_view::npos) break;
    bruto.remove_prefix(barra + 1);
  }
  using V = std::vector<std::string>;
  if (metodo == "GET" || metodo == "HEAD") {
    if (s == V{""}) return Rota::Pagina;
    if (s == V{"status"}) return Rota::Status;
    if (s == V{"certificados"}) return Rota::Lista;
    if (s == V{"config", "dados"}) return Rota::Dados;
  } else if (metodo == "POST") {
    if (s == V{"certificados", "a1"}) return Rota::Carregar;
    if (s == V{"assinar-hash"}) return Rota::Assinar;
    if (s == V{"config", "autostart"}) return Rota::Autostart;
  } else if (metodo == "DELETE") {
    if (s.size() == 3 && s[0] == "certificados" && s[1] == "a1" && !s[2].empty()) {
      return Rota::Descarregar;
    }
  }
  return Rota::Nenhuma;
}

// Whether the Host check may let the value through: one of the loopback
// names or the agent's domain, alone or followed by a port. Necessary, not
// sufficient: the check itself also looks at the port.
bool hostPlausivel(std::string_view host) {
  for (std::string_view n : {std::string_view("127.0.0.1"), std::string_view("[::1]"),
                             std::string_view("localhost"), kDominio}) {
    if (host.size() >= n.size() && http::MesmoNome(host.substr(0, n.size()), n) &&
        (host.size() == n.size() || host[n.size()] == ':')) {
      return true;
    }
  }
  return false;
}

bool origemPermitida(std::string_view origem) {
  for (std::string_view o : kOrigens) {
    if (origem == o) return true;
  }
  return false;
}

// Whether the answer's fields or body hold `s`.
bool contem(const Resposta& resp, std::string_view s) {
  if (resp.corpo.find(s) != std::string::npos) return true;
  for (const auto& [n, v] : resp.cabecalhos) {
    if (n.find(s) != std::string::npos || v.find(s) != std::string::npos) return true;
  }
  return false;
}

// The password of an A1 upload, when it is distinctive enough that finding
// it in an answer can only mean it was echoed: long, and not only made of
// characters that base64 text or identifiers hold.
std::string senhaDistinta(const core::TextoSeguro& corpo) {
  core::TextoSeguro senha;
  const core::json::Membro membros[] = {{"senha", &senha}};
  if (!core::json::decodificar(corpo, membros, core::json::Modo::PrimeiroValor)) return {};
  const bool distinta = std::any_of(senha.begin(), senha.end(), [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '+' || c == '/' || c == '=');
  });
  return senha.size() >= 8 && distinta ? std::string(senha) : std::string();
}

std::string descrever(const Requisicao& req, const Resposta& resp) {
  std::string s = req.metodo + " " + req.caminhoBruto + "\n";
  for (const auto& [n, v] : req.cabecalhos) s += "  " + n + ": " + v + "\n";
  s += "-> " + std::to_string(resp.status) + " " + resp.corpo.substr(0, 200);
  return s;
}

boost::asio::awaitable<void> Ambiente::observar(Requisicao& req, Resposta& resp) {
  const Rota rota = rotaDe(req.metodo, req.caminhoBruto);
  const bool hostRecusado = !hostPlausivel(primeiro(req, "Host"));
  const std::string_view origem = primeiro(req, "Origin");
  const bool origemRecusada = !origem.empty() && !origemPermitida(origem);
  const bool tokenRecusado = atual->ExigirPareamento && primeiro(req, "X-Pairing-Token") != kToken;
  const bool corpoLido = !req.corpo.empty() || req.corpoExcedeu;
  const std::string senha = rota == Rota::Carregar ? senhaDistinta(req.corpo) : std::string();

  const Efeitos antes = efeitos();
  co_await ouvinte.handler(req, resp);
  const Efeitos depois = efeitos();
  const auto exigir = [&](bool ok, std::string_view propriedade) {
    if (!ok) violou(propriedade, descrever(req, resp));
  };

  const unsigned st = resp.status;
  const bool passouHost = st != 421;
  exigir(!hostRecusado || (st == 421 && resp.corpo == kRecusaHost),
         "Host fora do loopback sem a recusa 421");
  exigir(passouHost || resp.corpo == kRecusaHost, "421 sem o corpo da recusa de Host");
  if (passouHost) {
    switch (rota) {
      case Rota::Nenhuma:
        exigir(st == 405, "rota inexistente sem 405");
        break;
      case Rota::Preflight:
        exigir(st == 204 && resp.corpo.empty(), "pre-flight sem 204 vazio");
        break;
      case Rota::Status:
        exigir(st == (origemRecusada ? 403 : 200), "GET /status com status errado");
        break;
      case Rota::Lista:
      case Rota::Carregar:
      case Rota::Descarregar:
      case Rota::Assinar:
        if (origemRecusada) {
          exigir(st == 403 && resp.corpo == kRecusaOrigem, "origem estranha chegou à API");
        } else if (tokenRecusado) {
          exigir(st == 401 && resp.corpo == kRecusaToken, "sem o token chegou à API");
        } else {
          exigir(st != 401 && st != 403 && st != 405, "pedido admitido recusado");
        }
        break;
      case Rota::Autostart:
        exigir(origemRecusada ? st == 403 && resp.corpo == kRecusaOrigem
                              : st == 200 || st == 400 || st == 500,
               "POST /config/autostart com status errado");
        break;
      case Rota::Pagina:
      case Rota::Dados:
        exigir(st == 200, "página ou dados sem 200");
        break;
    }
  }
  const bool motorPermitido = passouHost && rotaDaAPI(rota) && !origemRecusada && !tokenRecusado;
  const bool registroPermitido = passouHost && rota == Rota::Autostart && !origemRecusada;
  exigir(motorPermitido || antes.motorIgual(depois), "o motor foi usado atrás de uma recusa");
  exigir(registroPermitido || antes.registro == depois.registro,
         "a inicialização automática mudou atrás de uma recusa");
  const bool leCorpo = rota == Rota::Carregar || rota == Rota::Assinar || rota == Rota::Autostart;
  exigir(!corpoLido || (leCorpo && (motorPermitido || registroPermitido)),
         "corpo lido de um pedido recusado ou de uma rota sem corpo");

  const std::string_view acao = resp.cabecalho("Access-Control-Allow-Origin");
  exigir(acao.empty() || (acao == origem && origemPermitida(origem)),
         "CORS com uma origem que não é a do pedido ou não é permitida");
  exigir(!passouHost || !rotaComCORS(rota) || origem.empty() || !origemPermitida(origem) ||
             acao == origem,
         "origem permitida sem os cabeçalhos CORS");
  exigir(rotaComCORS(rota) || acao.empty(), "CORS fora das rotas da API");

  const bool mostraToken = rota == Rota::Dados && st == 200;
  exigir(mostraToken || !contem(resp, kToken), "token de pareamento numa resposta");
  exigir(senha.empty() || !contem(resp, senha), "senha do pedido numa resposta");
  exigir(!contem(resp, kSenha), "senha do arquivo A1 numa resposta");

  const unsigned enviado = (st < 100 || st > 999) ? 500 : st;
  vistos.push_back({req.metodo, req.caminhoBruto, enviado, mostraToken});
}

// A request as a standalone parser reads it from the input.
struct Pedido {
  std::string metodo;
  std::string alvo;
};

// The complete requests at the start of `s`, up to the first that is not.
std::vector<Pedido> pedidosCompletos(std::string_view s) {
  std::vector<Pedido> r;
  while (!s.empty()) {
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(std::numeric_limits<std::uint32_t>::max());
    // No body can be longer than what is left, and a declared length is not
    // to be taken on trust.
    p.body_limit(s.size());
    p.eager(true);
    beast::error_code ec;
    std::size_t usados = 0;
    while (!p.is_done()) {
      const std::size_t n = p.put(asio::buffer(s.data() + usados, s.size() - usados), ec);
      usados += n;
      if (ec == bhttp::error::need_more && n > 0 && usados < s.size()) continue;
      if (ec || n == 0) break;
    }
    if (!p.is_done()) break;
    r.push_back({std::string(p.get().method_string()), std::string(p.get().target())});
    s.remove_prefix(usados);
  }
  return r;
}

struct RespostaLida {
  unsigned status;
  bool fecha;
};

// The answers in `s`; the k-th final one answers a HEAD request when
// `semCorpo(k)`. Fails on anything that is not a whole answer.
template <typename F>
std::vector<RespostaLida> respostas(std::string_view s, F semCorpo, std::size_t& interinas) {
  std::vector<RespostaLida> r;
  interinas = 0;
  while (!s.empty()) {
    bhttp::response_parser<bhttp::string_body> p;
    p.header_limit(std::numeric_limits<std::uint32_t>::max());
    // No body can be longer than what is left, and a declared length is not
    // to be taken on trust.
    p.body_limit(s.size());
    p.eager(true);
    p.skip(semCorpo(r.size()));
    beast::error_code ec;
    std::size_t usados = 0;
    while (!p.is_done()) {
      const std::size_t n = p.put(asio::buffer(s.data() + usados, s.size() - usados), ec);
      usados += n;
      if (ec == bhttp::error::need_more && n > 0 && usados < s.size()) continue;
      if (ec == bhttp::error::need_more && usados == s.size() && p.is_header_done()) {
        ec = {};
        p.put_eof(ec);  // a body that ends with the connection
      }
      if (ec || n == 0) break;
    }
    if (!p.is_done()) {
      violou("saída que não é uma sequência de respostas HTTP",
             std::string(s.substr(0, 300)) + "\n[" + ec.message() + "]");
    }
    s.remove_prefix(usados);
    const unsigned st = p.get().result_int();
    if (st < 200) {
      if (st != 100) violou("resposta interina que não é 100 Continue");
      ++interinas;
      continue;
    }
    r.push_back({st, !p.get().keep_alive()});
  }
  return r;
}

void conferirConversa(const std::string& entrada, const std::string& saida) {
  const std::vector<Visto>& vistos = ambiente->vistos;
  std::size_t interinas = 0;
  const auto finais = respostas(
      saida, [&](std::size_t k) { return k < vistos.size() && vistos[k].metodo == "HEAD"; },
      interinas);
  const std::size_t w = vistos.size();
  const auto resumo = [&] {
    std::string s = "vistos:";
    for (const auto& v : vistos)
      s += " " + v.metodo + " " + v.caminhoBruto + "=" + std::to_string(v.status);
    s += "\nrespostas:";
    for (const auto& f : finais) s += " " + std::to_string(f.status) + (f.fecha ? "(close)" : "");
    return s;
  };
  if (finais.size() != w && finais.size() != w + 1) {
    violou("respostas e pedidos atendidos em números diferentes", resumo());
  }
  for (std::size_t i = 0; i < w; ++i) {
    if (finais[i].status != vistos[i].status) violou("resposta fora de ordem", resumo());
    if (finais[i].fecha && i + 1 < finais.size())
      violou("resposta depois de Connection: close", resumo());
  }
  if (finais.size() == w + 1) {
    const auto& extra = finais.back();
    if ((extra.status != 400 && extra.status != 431 && extra.status != 503) || !extra.fecha) {
      violou("recusa do servidor que não é 400, 431 ou 503 com Connection: close", resumo());
    }
  }
  const auto pedidos = pedidosCompletos(entrada);
  if (w > pedidos.size() + 1) violou("mais pedidos atendidos do que há na entrada", resumo());
  for (std::size_t i = 0; i < std::min(w, pedidos.size()); ++i) {
    const auto bruto = http::internal::caminhoBrutoDoAlvo(pedidos[i].alvo);
    if (pedidos[i].metodo != vistos[i].metodo || !bruto || *bruto != vistos[i].caminhoBruto) {
      violou("o servidor e um parser à parte discordam dos pedidos",
             resumo() + "\nparser: " + pedidos[i].metodo + " " + pedidos[i].alvo);
    }
  }
  if (!finais.empty() && finais.size() == w && !finais.back().fecha && w < pedidos.size()) {
    violou("conexão mantida fechada com pedidos completos sem resposta", resumo());
  }
  const bool algumMostraToken =
      std::any_of(vistos.begin(), vistos.end(), [](const Visto& v) { return v.mostraToken; });
  if (!algumMostraToken && saida.find(kToken) != std::string::npos) {
    violou("token de pareamento na saída");
  }
  if (saida.find(kSenha) != std::string::npos) violou("senha na saída");
  const auto [vivos, invalidos] = ambiente->loja->pendencias();
  if (vivos != 0 || invalidos != 0) {
    violou("handles da loja", std::to_string(vivos) + " abertos, " + std::to_string(invalidos) +
                                  " usados sem estar abertos");
  }
}

// The first byte of an input.
struct Opcoes {
  bool exigirPareamento;   // bit 0
  bool clienteSaiu;        // bit 1: the client has shut its side when the server looks
  std::size_t porLeitura;  // bits 2-3: at most 1, 7 or 512 bytes per read, or all
};

Opcoes opcoes(std::uint8_t b) {
  static constexpr std::size_t kPorLeitura[] = {0, 1, 7, 512};
  return {(b & 1) != 0, (b & 2) != 0, kPorLeitura[(b >> 2) & 3]};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signer::carregarProvedoresOpenSSL();
  // Lines are made as in the agent, and then dropped: a started log that was
  // closed keeps no file.
  char pasta[] = "/tmp/orvalis-fuzz-log-XXXXXX";
  if (mkdtemp(pasta) == nullptr || !logger::Iniciar(pasta)) violou("log do fuzzer");
  logger::Fechar();
  ambiente = new Ambiente();  // never freed: the pools' threads live as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  if (tamanho == 0) return 0;
  const Opcoes o = opcoes(dados[0]);
  Ambiente& a = *ambiente;
  a.atual = o.exigirPareamento ? a.comPareamento : a.semPareamento;
  a.vistos.clear();
  a.recarregarA1();

  teste::Conversa c;
  c.entrada.assign(reinterpret_cast<const char*>(dados) + 1, tamanho - 1);
  c.porLeitura = o.porLeitura;
  c.clienteSaiu = o.clienteSaiu;
  teste::conversar(a.estado, c);
  conferirConversa(c.entrada, c.saida);
  // The lines of this input are gone before the next one starts.
  logger::Fechar();
  return 0;
}
