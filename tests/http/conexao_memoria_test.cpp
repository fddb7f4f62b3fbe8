// One connection over a stream in memory: whole conversations, byte for byte,
// with the client's bytes arriving all at once or a few at a time, which a
// socket cannot arrange.
#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/cliente_http.hpp"
#include "http/fluxo_memoria.hpp"

namespace orvalis::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// The answers in `saida`, as "status body" each; `head[k]` says whether the
// k-th answers a HEAD request, whose body the client does not read. An
// interim answer shows as its status alone.
std::vector<std::string> respostas(std::string_view saida, const std::vector<bool>& head) {
  std::vector<std::string> r;
  std::size_t finais = 0;
  while (!saida.empty()) {
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    p.skip(finais < head.size() && head[finais]);
    beast::error_code ec;
    const std::size_t n = p.put(asio::buffer(saida.data(), saida.size()), ec);
    if (ec || !p.is_done()) {
      r.push_back("ilegível: " + std::string(saida));
      break;
    }
    saida.remove_prefix(n);
    const auto& m = p.get();
    r.push_back(std::to_string(m.result_int()) + (m.body().empty() ? "" : " " + m.body()) +
                (m.keep_alive() || m.result_int() < 200 ? "" : " (close)"));
    if (m.result_int() >= 200) ++finais;
  }
  return r;
}

class ConexaoMemoriaTest : public ::testing::Test {
 protected:
  ConexaoMemoriaTest() {
    OpcoesServidor o;
    // Answers every method with a body, HEAD included, as the route table's
    // 405 and the Host check's 421 do: the connection must drop it.
    o.handler = [this](Requisicao& req, Resposta& res) -> asio::awaitable<void> {
      vistos_.push_back(req.metodo + " " + req.caminho + (req.corpo.empty() ? "" : " ") +
                        std::string(req.corpo));
      res.corpo = "ok";
      co_return;
    };
    o.limiteCorpo = [](const Requisicao& req) -> LimiteCorpo {
      return {.maximo = req.metodo == "POST" ? 16u : 0u};
    };
    o.limites.maxCabecalho = 256;
    estado_ = std::make_shared<internal::EstadoServidor>(io_, std::move(o));
  }

  // `lidos`: what the server had read when it shut its sending half.
  std::string conversar(std::string entrada, std::size_t porLeitura, std::size_t* lidos = nullptr) {
    teste::Conversa c;
    c.entrada = std::move(entrada);
    c.porLeitura = porLeitura;
    teste::conversar(estado_, c);
    if (lidos != nullptr) *lidos = c.lidosAoEncerrarEnvio;
    return c.saida;
  }

  ContextosIO io_{1};
  std::shared_ptr<internal::EstadoServidor> estado_;
  std::vector<std::string> vistos_;
};

TEST_F(ConexaoMemoriaTest, ConversasIguaisQualquerQueSejaOTamanhoDasLeituras) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* nome;
    std::string entrada;
    std::vector<bool> head;             // per final answer
    std::vector<std::string> vistos;    // what the handler got
    std::vector<std::string> esperado;  // the answers
  } casos[] = {
      {"pipelined", get + get, {}, {"GET /a", "GET /a"}, {"200 ok", "200 ok"}},
      {"HEAD answered without the body the handler wrote",
       "HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n" + get,
       {true, false},
       {"HEAD /x", "GET /a"},
       {"200", "200 ok"}},
      {"chunked body with a trailer",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n3;ext=1\r\ndef\r\n0\r\nX-Fim: 1\r\n\r\n" +
           get,
       {},
       {"POST /c abcdef", "GET /a"},
       {"200 ok", "200 ok"}},
      {"body of a route that reads none is drained",
       "GET /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get,
       {},
       {"GET /b", "GET /a"},
       {"200 ok", "200 ok"}},
      {"100 Continue before the body is read",
       "POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
       {},
       {"POST /c {}"},
       {"100", "200 ok"}},
      {"HTTP/1.0 without keep-alive ends the connection",
       "GET /a HTTP/1.0\r\n\r\n" + get,
       {},
       {"GET /a"},
       {"200 ok (close)"}},
      {"header block over the limit",
       get + "GET /a HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n",
       {},
       {"GET /a"},
       {"200 ok", "431 431 Request Header Fields Too Large (close)"}},
      {"malformed request line", "GET /a HTTP/9\r\n\r\n", {}, {}, {"400 400 Bad Request (close)"}},
      {"cut short", get + "GET /a HT", {}, {"GET /a"}, {"200 ok"}},
  };
  for (const auto& c : casos) {
    for (std::size_t porLeitura : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      vistos_.clear();
      const std::string saida = conversar(c.entrada, porLeitura);
      EXPECT_EQ(vistos_, c.vistos) << c.nome << ", " << porLeitura << " bytes per read";
      EXPECT_EQ(respostas(saida, c.head), c.esperado)
          << c.nome << ", " << porLeitura << " bytes per read";
    }
  }
}

// A chunk-size line or a trailer that never ends is framing, not body: the
// parser keeps all of it in the read buffer until its end comes. Without a
// bound, a client without any credential made the agent hold gigabytes.
TEST_F(ConexaoMemoriaTest, LinhaDeBlocoSemFimNaoEncheOBuffer) {
  const std::string infinito(1 << 18, 'a');
  const std::string zeros(1 << 18, '0');
  const auto pedido = [](std::string_view metodo) {
    return std::string(metodo) + " /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  };
  const struct {
    const char* nome;
    std::string entrada;
    std::vector<std::string> esperado;
  } casos[] = {
      {"extension of a body the route reads",
       pedido("POST") + "1;x=" + infinito,
       {"400 400 Bad Request (close)"}},
      {"trailer of a body the route reads",
       pedido("POST") + "0\r\nX-T: " + infinito,
       {"400 400 Bad Request (close)"}},
      {"chunk size of a body the route reads",
       pedido("POST") + zeros,
       {"400 400 Bad Request (close)"}},
      // Answered from the headers; the drain then gives up and closes.
      {"extension of a body the route drains", pedido("GET") + "1;x=" + infinito, {"200 ok"}},
      {"trailer of a body the route drains", pedido("GET") + "0\r\nX-T: " + infinito, {"200 ok"}},
  };
  for (const auto& c : casos) {
    for (std::size_t porLeitura : {std::size_t{0}, std::size_t{7}}) {
      std::size_t lidos = 0;
      const std::string saida = conversar(c.entrada, porLeitura, &lidos);
      EXPECT_EQ(respostas(saida, {}), c.esperado) << c.nome << ", " << porLeitura;
      // Taken before giving up: the header block's room and one read of the
      // body, no more (what comes after the answer is dropped as it arrives).
      EXPECT_GT(lidos, 0u) << c.nome << ", " << porLeitura;
      EXPECT_LE(lidos, 256 + 2 * 65536) << c.nome << ", " << porLeitura;
    }
  }
}

// A full listener looks at every connection for one to give way, holding
// each for a moment under the registry's lock. A connection that ends
// meanwhile elsewhere leaves that look holding its last reference, and its
// destructor takes the same lock to leave the registry: done under the lock,
// it stopped both I/O threads for good, and with them the agent, for any
// local program (or another user's, counted before it is refused) that keeps
// a listener full while its connections come and go.
TEST(RegistroDeConexoesTest, ConexaoQueAcabaDuranteAProcuraDeLugarNaoTravaORegistro) {
  struct Cenario {
    ContextosIO grupo{1};
    std::shared_ptr<internal::EstadoServidor> estado;
    asio::io_context io;
    std::vector<std::shared_ptr<teste::ConexaoMemoria>> fixas;
    std::atomic<bool> fim{false};

    std::shared_ptr<teste::ConexaoMemoria> nova() {
      return std::make_shared<teste::ConexaoMemoria>(
          estado, teste::FluxoMemoria(io.get_executor(), std::make_shared<teste::Conversa>()),
          internal::Relogio::now());
    }
  };
  auto cenario = std::make_shared<Cenario>();
  OpcoesServidor o;
  o.limites.maxConexoes = 4;
  // None gives way: every look goes through the whole registry.
  o.limites.ociosaParaCeder = std::chrono::hours(1);
  cenario->estado = std::make_shared<internal::EstadoServidor>(cenario->grupo, std::move(o));
  // With these, one more fills the listener.
  for (int i = 1; i < 4; ++i) {
    cenario->fixas.push_back(cenario->nova());
    ASSERT_TRUE(cenario->estado->registrar(cenario->fixas.back()));
  }
  auto pronto = std::make_shared<std::promise<void>>();
  auto futuro = pronto->get_future();
  std::thread corrida([cenario, pronto] {
    // One thread's connections come and go while another's look for room.
    std::thread vaiEVem([&cenario] {
      for (int i = 0; i < 200'000; ++i) (void)cenario->estado->registrar(cenario->nova());
      cenario->fim = true;
    });
    while (!cenario->fim) (void)cenario->estado->registrar(cenario->nova());
    vaiEVem.join();
    pronto->set_value();
  });
  if (futuro.wait_for(teste::kGuarda * 6) != std::future_status::ready) {
    // Stuck on the lock for good: left behind with what it uses.
    corrida.detach();
    FAIL() << "a connection's end under the registry's lock stopped the registry";
  }
  corrida.join();
  std::lock_guard trava(cenario->estado->mu);
  EXPECT_EQ(cenario->estado->conexoes.size(), cenario->fixas.size());
}

}  // namespace
}  // namespace orvalis::http
