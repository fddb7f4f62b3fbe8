#include "http/servidor_http.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comum/certificados.hpp"
#include "http/cliente_http.hpp"
#include "http/http_mensagem.hpp"

namespace orvalis::http {
namespace {

using teste::Cliente;
using teste::kGuarda;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A door that handler coroutines wait at until the test opens it, from any thread.
class Portao {
 public:
  asio::awaitable<void> esperar() {
    // The initiation holds nothing that needs destroying: g++ 12 destroys an
    // initiation object passed to use_awaitable twice.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          const auto ex = asio::get_associated_executor(handler);
          std::unique_lock trava(mu_);
          if (aberto_) {
            trava.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          pendentes_.emplace_back(
              [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
          mudou_.notify_all();
        },
        asio::use_awaitable);
  }

  void abrir() {
    std::vector<std::move_only_function<void()>> pendentes;
    {
      std::lock_guard trava(mu_);
      aberto_ = true;
      pendentes.swap(pendentes_);
    }
    for (auto& p : pendentes) p();
  }

  bool aguardarEsperando(std::size_t n) {
    std::unique_lock trava(mu_);
    return mudou_.wait_for(trava, kGuarda, [&] { return pendentes_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable mudou_;
  bool aberto_ = false;                                     // guarded by mu_
  std::vector<std::move_only_function<void()>> pendentes_;  // guarded by mu_
};

// A self-signed P-256 pair made once for the whole program.
std::shared_ptr<asio::ssl::context> contextoServidor() {
  static const auto chave = teste::gerarChave(teste::TipoChave::P256);
  static const auto cert = [] {
    teste::OpcoesCertificado o;
    o.titular = "127.0.0.1";
    o.emissor = "127.0.0.1";
    o.usoDeChave = std::nullopt;
    return teste::gerarCertificado(chave.get(), o);
  }();
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(ctx->native_handle(), cert.get());
  SSL_CTX_use_PrivateKey(ctx->native_handle(), chave.get());
  // Old protocol versions need level 0: the refusal tested below must be the server's own.
  SSL_CTX_set_security_level(ctx->native_handle(), 0);
  return ctx;
}

asio::ssl::context contextoCliente(int versaoMax = 0) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  SSL_CTX_set_security_level(ctx.native_handle(), 0);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), 0);
  if (versaoMax != 0) SSL_CTX_set_max_proto_version(ctx.native_handle(), versaoMax);
  return ctx;
}

std::string campo(const bhttp::response<bhttp::string_body>& r, bhttp::field f) {
  const auto v = r[f];
  return std::string(v.data(), v.size());
}

// An HTTP/1.1 request in raw text.
std::string pedido(std::string_view metodo, std::string_view alvo, std::string_view extras = "",
                   std::string_view corpo = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n{}", metodo, alvo, extras, corpo);
}

class ServidorHTTPTest : public ::testing::Test {
 protected:
  struct Instancia {
    std::unique_ptr<ServidorHTTP> servidor;
    std::thread servindo;
    std::optional<core::Resultado<void>> resultado;  // set by `servindo` when Servir returns
    unsigned short porta = 0;

    core::Resultado<void> aguardarFim() {
      if (servindo.joinable()) servindo.join();
      return *resultado;
    }
  };

  ~ServidorHTTPTest() override {
    portao_.abrir();
    for (auto& s : servidores_) {
      (void)s->servidor->Encerrar(std::chrono::steady_clock::now() + kGuarda);
      if (s->servindo.joinable()) s->servindo.join();
    }
    servidores_.clear();
    io_.Parar();
  }

  OpcoesServidor opcoes(std::shared_ptr<asio::ssl::context> tls = nullptr) {
    OpcoesServidor o;
    o.tls = std::move(tls);
    o.handler = [this](Requisicao& req, Resposta& res) -> asio::awaitable<void> {
      {
        std::lock_guard trava(mu_);
        vistas_.push_back(req);
      }
      if (req.caminho == "/lanca") throw std::runtime_error("falha de teste");
      if (req.caminho == "/espera-abandono") {
        // Waits a while for the server to say the client has gone.
        const auto ex = co_await asio::this_coro::executor;
        const auto fim =
            std::chrono::steady_clock::now() + (req.corpo == "curto" ? 300ms : kGuarda);
        while (!req.foiAbandonada() && std::chrono::steady_clock::now() < fim) {
          asio::steady_timer t(ex, 10ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        abandonos_ += req.foiAbandonada() ? 1 : 0;
        res.corpo = req.foiAbandonada() ? "abandonado" : "vivo";
        co_return;
      }
      if (req.caminho == "/lento") {
        co_await portao_.esperar();
        // Still working after the door opens, so only a waiting Encerrar sees the end.
        const auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, 100ms);
        co_await t.async_wait(asio::use_awaitable);
        concluidos_ += 1;
      }
      res.definir("Content-Type", "text/plain; charset=utf-8");
      res.corpo = "ok";
      res.semCorpo = req.metodo == "HEAD";
    };
    o.limiteCorpo = [](const Requisicao& req) -> LimiteCorpo {
      if (req.caminho == "/sem-corpo") return {};
      return {.maximo = 16, .pequeno = req.caminho == "/pequeno"};
    };
    return o;
  }

  Instancia& iniciar(OpcoesServidor o) {
    auto inst = std::make_unique<Instancia>();
    inst->servidor = std::make_unique<ServidorHTTP>(io_, std::move(o));
    auto porta = std::make_shared<std::promise<unsigned short>>();
    auto futuro = porta->get_future();
    Instancia* p = inst.get();
    inst->servindo = std::thread([p, porta] {
      p->resultado = p->servidor->Servir("0", [&](unsigned short n) { porta->set_value(n); });
      try {
        porta->set_value(0);
      } catch (const std::future_error&) {
      }
    });
    servidores_.push_back(std::move(inst));
    EXPECT_EQ(futuro.wait_for(kGuarda), std::future_status::ready);
    p->porta = futuro.get();
    EXPECT_NE(p->porta, 0);
    return *p;
  }

  std::vector<Requisicao> vistas() {
    std::lock_guard trava(mu_);
    return vistas_;
  }

  ContextosIO io_{2};
  std::vector<std::unique_ptr<Instancia>> servidores_;
  Portao portao_;
  std::atomic<int> concluidos_{0};
  std::atomic<int> abandonos_{0};
  std::mutex mu_;
  std::vector<Requisicao> vistas_;  // guarded by mu_
};

// ---------------------------------------------------------------------------
// Header helpers the guards rely on: names compare without regard to case.

TEST(CabecalhosTest, DefinirSubstituiTodasAsOcorrenciasERemoverApagaTodas) {
  EXPECT_TRUE(MesmoNome("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(MesmoNome("Vary", "Varys"));

  Resposta r;
  r.cabecalhos = {{"Vary", "a"}, {"X-Um", "1"}, {"vary", "b"}};
  r.definir("VARY", "Origin");
  r.definir("Novo", "n");
  EXPECT_EQ(r.cabecalhos, (Cabecalhos{{"VARY", "Origin"}, {"X-Um", "1"}, {"Novo", "n"}}));
  EXPECT_EQ(r.cabecalho("vary"), "Origin");
  r.cabecalhos.emplace_back("x-um", "2");
  r.remover("X-UM");
  EXPECT_EQ(r.cabecalhos, (Cabecalhos{{"VARY", "Origin"}, {"Novo", "n"}}));
  EXPECT_EQ(r.cabecalho("X-Um"), "");

  Requisicao q;
  q.cabecalhos = {{"Origin", "https://a"}, {"origin", "https://b"}};
  EXPECT_EQ(q.cabecalho("ORIGIN"), "https://a");
  EXPECT_EQ(q.cabecalho("X-Pairing-Token"), "");
}

// ---------------------------------------------------------------------------
// Exchanges on one connection, over plain TCP and over TLS alike.

class ServidorHTTPModoTest : public ServidorHTTPTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServidorHTTPModoTest, RespondeMantemAConexaoHeadSemCorpoEFechaQuandoPedido) {
  const bool tls = GetParam();
  auto& s = iniciar(opcoes(tls ? contextoServidor() : nullptr));
  auto ctx = contextoCliente();
  Cliente c(s.porta, tls ? &ctx : nullptr);
  ASSERT_FALSE(c.conectar());

  ASSERT_FALSE(c.enviar(pedido("GET", "/a%20b?x=1", "X-Rep: 1\r\nx-outro: y\r\nX-Rep: 2\r\n")));
  auto [ec1, r1] = c.receber();
  ASSERT_FALSE(ec1) << ec1.message();
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1.body(), "ok");
  EXPECT_EQ(campo(r1, bhttp::field::content_length), "2");
  EXPECT_EQ(campo(r1, bhttp::field::content_type), "text/plain; charset=utf-8");
  EXPECT_FALSE(campo(r1, bhttp::field::date).empty());
  EXPECT_TRUE(r1.keep_alive());

  // The same connection again: HEAD gets the length of the body it does not get.
  ASSERT_FALSE(c.enviar(pedido("HEAD", "/")));
  auto [ec2, r2] = c.receber(true);
  ASSERT_FALSE(ec2) << ec2.message();
  EXPECT_EQ(r2.result_int(), 200);
  EXPECT_EQ(campo(r2, bhttp::field::content_length), "2");

  // Had HEAD sent a body, it would be read here as the start of this answer.
  ASSERT_FALSE(
      c.enviar(pedido("POST", "/eco", "Content-Length: 3\r\nConnection: close\r\n", "abc")));
  auto [ec3, r3] = c.receber();
  ASSERT_FALSE(ec3) << ec3.message();
  EXPECT_EQ(r3.result_int(), 200);
  EXPECT_EQ(r3.body(), "ok");
  EXPECT_EQ(campo(r3, bhttp::field::connection), "close");
  auto [ec4, resto] = c.lerAteFechar();
  EXPECT_EQ(resto, "");
  EXPECT_NE(ec4, beast::error::timeout);

  const auto v = vistas();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].metodo, "GET");
  EXPECT_EQ(v[0].caminho, "/a b");
  const Cabecalhos esperados = {
      {"Host", "127.0.0.1"}, {"X-Rep", "1"}, {"x-outro", "y"}, {"X-Rep", "2"}};
  EXPECT_EQ(v[0].cabecalhos, esperados);
  EXPECT_EQ(v[0].cabecalho("x-rep"), "1");
  EXPECT_EQ(v[1].metodo, "HEAD");
  EXPECT_EQ(v[2].metodo, "POST");
  EXPECT_EQ(v[2].corpo, "abc");
}

// Every field is kept for the handlers, so the header block's size alone let
// 16,000 empty ones (64 KiB) hold 1 MiB for as long as the connection lived.
TEST_P(ServidorHTTPModoTest, CamposDeCabecalhoAlemDoLimiteRecebem431) {
  const bool tls = GetParam();
  auto& s = iniciar(opcoes(tls ? contextoServidor() : nullptr));
  auto ctx = contextoCliente();
  const struct {
    std::size_t campos;  // Host included
    unsigned status;
  } casos[] = {{100, 200}, {101, 431}, {16'000, 431}};
  for (const auto& caso : casos) {
    std::string extras;
    for (std::size_t i = 1; i < caso.campos; ++i) extras += "a:\r\n";
    const std::string bruto = pedido("GET", "/", extras);
    ASSERT_LE(bruto.size(), 65'536u);
    Cliente c(s.porta, tls ? &ctx : nullptr);
    ASSERT_FALSE(c.conectar());
    ASSERT_FALSE(c.enviar(bruto));
    auto [ec, r] = c.receber();
    ASSERT_FALSE(ec) << caso.campos << ": " << ec.message();
    EXPECT_EQ(r.result_int(), caso.status) << caso.campos;
    if (caso.status == 431) {
      EXPECT_EQ(r.body(), "431 Request Header Fields Too Large");
      EXPECT_EQ(campo(r, bhttp::field::connection), "close");
    } else {
      EXPECT_TRUE(r.keep_alive());
      EXPECT_EQ(vistas().back().cabecalhos.size(), caso.campos);
      // The connection still serves the next request.
      ASSERT_FALSE(c.enviar(pedido("GET", "/seguinte")));
      EXPECT_EQ(c.receber().second.result_int(), 200) << caso.campos;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlanoETLS, ServidorHTTPModoTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "TLS" : "Plano"; });

// ---------------------------------------------------------------------------
// Request targets and the path the handler sees.

TEST_F(ServidorHTTPTest, CaminhoDecodificadoSemAConsulta) {
  struct Caso {
    const char* alvo;
    const char* caminho;
  };
  const Caso casos[] = {
      {"/a%20b?x=1", "/a b"},
      {"/certificados/a1/ab%2Fcd", "/certificados/a1/ab/cd"},
      {"/%41%62c%c3%a7", "/Abcç"},
      {"/mais+sinal", "/mais+sinal"},
      {"/?q=%zz", "/"},  // the query is not decoded, so its escapes do not matter
      {"http://127.0.0.1:1/x%3F?y", "/x?"},
      {"http://127.0.0.1:1", "/"},
  };
  auto& s = iniciar(opcoes());
  Cliente c(s.porta);
  ASSERT_FALSE(c.conectar());
  for (const auto& caso : casos) {
    ASSERT_FALSE(c.enviar(pedido("GET", caso.alvo)));
    auto [ec, r] = c.receber();
    ASSERT_FALSE(ec) << caso.alvo << ": " << ec.message();
    EXPECT_EQ(r.result_int(), 200) << caso.alvo;
    EXPECT_EQ(vistas().back().caminho, caso.caminho) << caso.alvo;
  }
}

TEST_F(ServidorHTTPTest, PedidoMalformadoRecebe400EFecha) {
  const std::string casos[] = {
      pedido("GET", "/a%zz"),
      pedido("GET", "/a%4"),
      pedido("GET", "/a%"),
      pedido("GET", "relativo"),
      pedido("POST", "/eco", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"),
      pedido("POST", "/eco", "Transfer-Encoding: chunked\r\n", "3\r\nabcX\r\n0\r\n\r\n"),
      pedido("POST", "/eco", "Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"),
      // A transfer coding other than a final chunked one leaves the body's
      // end unknown: taken as bodiless, the body would be served as the next
      // request, past any guard that refused this one.
      pedido("POST", "/eco", "Transfer-Encoding: gzip\r\n", pedido("GET", "/contrabando")),
      pedido("POST", "/eco", "Transfer-Encoding: chunked, gzip\r\n", pedido("GET", "/contrabando")),
      pedido("POST", "/eco", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc"),
      pedido("POST", "/eco", "Transfer-Encoding:\r\n", pedido("GET", "/contrabando")),
      "GET / HTTP/1.1\r\nCabecalho sem dois pontos\r\n\r\n",
      "GET / HTTP/7.0\r\nHost: x\r\n\r\n",
      std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 15),
  };
  auto& s = iniciar(opcoes());
  for (const auto& bruto : casos) {
    Cliente c(s.porta);
    ASSERT_FALSE(c.conectar());
    ASSERT_FALSE(c.enviar(bruto));
    auto [ec, tudo] = c.lerAteFechar();
    EXPECT_TRUE(tudo.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bruto << "\n→ " << tudo;
    EXPECT_TRUE(tudo.ends_with("\r\n\r\n400 Bad Request")) << tudo;
    EXPECT_NE(ec, beast::error::timeout) << bruto;
  }
  EXPECT_TRUE(vistas().empty());
}

TEST_F(ServidorHTTPTest, BlocoDeCabecalhoAcimaDoLimiteRecebe431) {
  struct Caso {
    std::size_t tamanho;
    unsigned status;
  };
  const Caso casos[] = {{65'536, 200}, {65'537, 431}, {200'000, 431}};
  auto& s = iniciar(opcoes());
  for (const auto& caso : casos) {
    const std::string base = "GET / HTTP/1.1\r\nHost: x\r\nX-Enchimento: \r\n\r\n";
    std::string bruto = base;
    bruto.insert(base.size() - 4, std::string(caso.tamanho - base.size(), 'a'));
    ASSERT_EQ(bruto.size(), caso.tamanho);
    Cliente c(s.porta);
    ASSERT_FALSE(c.conectar());
    ASSERT_FALSE(c.enviar(bruto));
    auto [ec, r] = c.receber();
    ASSERT_FALSE(ec) << caso.tamanho << ": " << ec.message();
    EXPECT_EQ(r.result_int(), caso.status) << caso.tamanho;
    if (caso.status == 431) {
      EXPECT_EQ(r.body(), "431 Request Header Fields Too Large");
      EXPECT_EQ(campo(r, bhttp::field::connection), "close");
    }
  }
}

// ---------------------------------------------------------------------------
// Bodies: the route's limit (16 bytes on /eco), chunked framing, unread bodies.

TEST_F(ServidorHTTPTest, CorpoLidoAteOLimiteDaRota) {
  struct Caso {
    const char* nome;
    std::string extras;
    std::string corpo;
    std::string lido;
    bool excedeu;
  };
  const std::string dezesseis = "0123456789abcdef";
  const Caso casos[] = {
      {"exatamente o limite", "Content-Length: 16\r\n", dezesseis, dezesseis, false},
      {"um byte além", "Content-Length: 17\r\n", dezesseis + "g", dezesseis, true},
      {"declarado muito maior", "Content-Length: 1000000\r\n", dezesseis + "g", dezesseis, true},
      {"vazio", "Content-Length: 0\r\n", "", "", false},
      {"chunked no limite", "Transfer-Encoding: chunked\r\n",
       "5\r\n01234\r\nb;ext=1\r\n56789abcdef\r\n0\r\n\r\n", dezesseis, false},
      {"chunked além", "Transfer-Encoding: chunked\r\n", "10\r\n0123456789abcdef\r\n1\r\ng\r\n",
       dezesseis, true},
  };
  auto& s = iniciar(opcoes());
  for (const auto& caso : casos) {
    Cliente c(s.porta);
    ASSERT_FALSE(c.conectar());
    ASSERT_FALSE(c.enviar(pedido("POST", "/eco", caso.extras, caso.corpo)));
    auto [ec, r] = c.receber();
    ASSERT_FALSE(ec) << caso.nome << ": " << ec.message();
    EXPECT_EQ(r.result_int(), 200) << caso.nome;
    const auto vista = vistas().back();
    EXPECT_EQ(std::string_view(vista.corpo), caso.lido) << caso.nome;
    EXPECT_EQ(vista.corpoExcedeu, caso.excedeu) << caso.nome;
    // What is left of a body past the limit makes the connection unusable.
    EXPECT_EQ(r.keep_alive(), !caso.excedeu) << caso.nome;
  }
}

TEST_F(ServidorHTTPTest, CorpoNaoLidoEDescartadoOuFechaAConexao) {
  struct Caso {
    const char* nome;
    std::string extras;
    std::string corpo;
    bool mantem;
  };
  const Caso casos[] = {
      {"pequeno", "Content-Length: 1000\r\n", std::string(1000, 'x'), true},
      {"chunked pequeno", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", true},
      {"acima de 256 KiB", "Content-Length: 300000\r\n", std::string(1000, 'x'), false},
      {"à espera de 100 Continue", "Content-Length: 10\r\nExpect: 100-continue\r\n", "", false},
  };
  auto& s = iniciar(opcoes());
  for (const auto& caso : casos) {
    Cliente c(s.porta);
    ASSERT_FALSE(c.conectar());
    ASSERT_FALSE(c.enviar(pedido("POST", "/sem-corpo", caso.extras, caso.corpo)));
    auto [ec, r] = c.receber();
    ASSERT_FALSE(ec) << caso.nome << ": " << ec.message();
    EXPECT_EQ(r.result_int(), 200) << caso.nome;
    EXPECT_EQ(vistas().back().corpo, "") << caso.nome;
    EXPECT_EQ(r.keep_alive(), caso.mantem) << caso.nome;
    if (caso.mantem) {
      // The discarded body must not be taken for the next request.
      ASSERT_FALSE(c.enviar(pedido("GET", "/seguinte")));
      auto [ec2, r2] = c.receber();
      ASSERT_FALSE(ec2) << caso.nome << ": " << ec2.message();
      EXPECT_EQ(vistas().back().caminho, "/seguinte") << caso.nome;
    }
  }
}

// After an answer that ends the connection, what the client still sends is
// read and dropped for a moment, then the connection closes. A client that
// never stops sending keeps every read ready at once, and Beast's stream then
// cancels its expired timer before the timer can close anything: the wait
// used to last as long as the client kept sending.
TEST_F(ServidorHTTPTest, CorpoRecusadoQueNaoParaDeChegarNaoPrendeAConexao) {
  auto& s = iniciar(opcoes());
  Cliente c(s.porta);
  ASSERT_FALSE(c.conectar());
  ASSERT_FALSE(c.enviar(pedido("POST", "/sem-corpo", "Content-Length: 1000000000000\r\n")));
  auto [ec, r] = c.receber();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_FALSE(r.keep_alive());
  const std::string bloco(64 * 1024, 'x');
  const auto fim = std::chrono::steady_clock::now() + kGuarda;
  beast::error_code erro;
  while (!erro && std::chrono::steady_clock::now() < fim) erro = c.enviar(bloco);
  EXPECT_TRUE(erro) << "the server still reads after the guard";
}

TEST_F(ServidorHTTPTest, Expect100ContinueRecebeContinueAntesDoCorpo) {
  auto& s = iniciar(opcoes());
  Cliente c(s.porta);
  ASSERT_FALSE(c.conectar());
  ASSERT_FALSE(c.enviar(pedido("POST", "/eco", "Content-Length: 3\r\nExpect: 100-continue\r\n")));
  auto [ec1, r1] = c.receber();
  ASSERT_FALSE(ec1) << ec1.message();
  EXPECT_EQ(r1.result_int(), 100);
  ASSERT_FALSE(c.enviar("abc"));
  auto [ec2, r2] = c.receber();
  ASSERT_FALSE(ec2) << ec2.message();
  EXPECT_EQ(r2.result_int(), 200);
  EXPECT_EQ(vistas().back().corpo, "abc");
}

TEST_F(ServidorHTTPTest, ExcecaoNoHandlerFechaSoAquelaConexao) {
  auto& s = iniciar(opcoes());
  Cliente c(s.porta);
  ASSERT_FALSE(c.conectar());
  ASSERT_FALSE(c.enviar(pedido("GET", "/lanca")));
  auto [ec, tudo] = c.lerAteFechar();
  EXPECT_EQ(tudo, "");
  EXPECT_NE(ec, beast::error::timeout);

  Cliente outro(s.porta);
  ASSERT_FALSE(outro.conectar());
  ASSERT_FALSE(outro.enviar(pedido("GET", "/status")));
  auto [ec2, r] = outro.receber();
  ASSERT_FALSE(ec2) << ec2.message();
  EXPECT_EQ(r.result_int(), 200);
}

// ---------------------------------------------------------------------------
// Deadlines, made short here; each closes the connection without an answer.

TEST_F(ServidorHTTPTest, PrazosFecham) {
  struct Caso {
    const char* nome;
    std::function<void(LimitesServidor&)> ajustar;
    std::string enviado;
    bool respondeAntes;  // a first, complete request is answered before the wait
  };
  const Caso casos[] = {
      {"cabeçalho incompleto", [](auto& l) { l.cabecalho = 300ms; },
       "GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"conexão muda", [](auto& l) { l.cabecalho = 300ms; }, "", false},
      {"corpo incompleto", [](auto& l) { l.leitura = 300ms; },
       pedido("POST", "/eco", "Content-Length: 10\r\n", "abcde"), false},
      {"ociosa depois de uma resposta", [](auto& l) { l.ocioso = 300ms; }, "", true},
      {"handler além do prazo de escrita", [](auto& l) { l.escrita = 300ms; },
       pedido("GET", "/lento"), false},
  };
  for (const auto& caso : casos) {
    auto o = opcoes();
    caso.ajustar(o.limites);
    auto& s = iniciar(std::move(o));
    Cliente c(s.porta);
    ASSERT_FALSE(c.conectar());
    if (caso.respondeAntes) {
      ASSERT_FALSE(c.enviar(pedido("GET", "/")));
      auto [ec, r] = c.receber();
      ASSERT_FALSE(ec) << caso.nome << ": " << ec.message();
    }
    if (!caso.enviado.empty()) {
      ASSERT_FALSE(c.enviar(caso.enviado));
    }
    auto [ec, tudo] = c.lerAteFechar();
    EXPECT_EQ(tudo, "") << caso.nome;
    EXPECT_NE(ec, beast::error::timeout) << caso.nome;
  }
  // The slow handler is still waiting: the write deadline closed its connection on its own.
  EXPECT_EQ(concluidos_, 0);
}

// A deadline moved later than the one the connection's timer already waits
// for: the timer fires at the old instant and must wait again, not close.
TEST_F(ServidorHTTPTest, PrazoAdiadoNaoFechaNaHoraAntiga) {
  struct Caso {
    const char* nome;
    const char* caminho;
    bool abrirPortao;  // the slow handler is let go past the old deadline
  };
  const Caso casos[] = {
      // The first request's header clock (300 ms) is armed; the idle wait then runs 60 s.
      {"ociosa além do prazo do primeiro cabeçalho", "/", false},
      // The handler works past the header clock, well within its write deadline.
      {"handler além do prazo do cabeçalho", "/lento", true},
  };
  for (const auto& caso : casos) {
    auto o = opcoes();
    o.limites.cabecalho = 300ms;
    o.limites.escrita = 10s;
    auto& s = iniciar(std::move(o));
    Cliente c(s.porta);
    ASSERT_FALSE(c.conectar());
    ASSERT_FALSE(c.enviar(pedido("GET", caso.caminho)));
    std::this_thread::sleep_for(600ms);
    if (caso.abrirPortao) portao_.abrir();
    auto [ec, r] = c.receber();
    ASSERT_FALSE(ec) << caso.nome << ": " << ec.message();
    EXPECT_EQ(r.result_int(), 200) << caso.nome;
    // Past the old instant the connection still serves.
    std::this_thread::sleep_for(400ms);
    ASSERT_FALSE(c.enviar(pedido("GET", "/"))) << caso.nome;
    auto [ec2, r2] = c.receber();
    ASSERT_FALSE(ec2) << caso.nome << ": " << ec2.message();
    EXPECT_EQ(r2.result_int(), 200) << caso.nome;
  }
}

// ---------------------------------------------------------------------------
// TLS versions and protocol mix-ups.

TEST_F(ServidorHTTPTest, TLSSoMesmoDe12Em13) {
  struct Caso {
    int versaoMax;
    const char* negociada;  // null: refused
  };
  const Caso casos[] = {{TLS1_1_VERSION, nullptr}, {TLS1_2_VERSION, "TLSv1.2"}, {0, "TLSv1.3"}};
  auto& s = iniciar(opcoes(contextoServidor()));
  for (const auto& caso : casos) {
    auto ctx = contextoCliente(caso.versaoMax);
    Cliente c(s.porta, &ctx);
    const auto ec = c.conectar();
    if (caso.negociada == nullptr) {
      EXPECT_TRUE(ec) << "TLS 1.1 aceito";
      EXPECT_NE(ec, beast::error::timeout);
      continue;
    }
    ASSERT_FALSE(ec) << caso.negociada << ": " << ec.message();
    EXPECT_EQ(c.versaoTLS(), caso.negociada);
    ASSERT_FALSE(c.enviar(pedido("GET", "/")));
    auto [ec2, r] = c.receber();
    ASSERT_FALSE(ec2) << ec2.message();
    EXPECT_EQ(r.result_int(), 200);
  }
}

TEST_F(ServidorHTTPTest, ProtocoloTrocadoNaoDerrubaOServidor) {
  auto& seguro = iniciar(opcoes(contextoServidor()));
  auto& plano = iniciar(opcoes());
  auto ctx = contextoCliente();
  {
    Cliente c(seguro.porta);
    ASSERT_FALSE(c.conectar());
    ASSERT_FALSE(c.enviar(pedido("GET", "/status")));
    auto [ec, tudo] = c.lerAteFechar();
    EXPECT_TRUE(tudo.starts_with("HTTP/1.0 400 Bad Request\r\n")) << tudo;
    EXPECT_NE(ec, beast::error::timeout);
  }
  {
    Cliente c(plano.porta, &ctx);
    const auto ec = c.conectar();
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, beast::error::timeout);
  }
  Cliente c1(seguro.porta, &ctx);
  Cliente c2(plano.porta);
  for (Cliente* c : {&c1, &c2}) {
    ASSERT_FALSE(c->conectar());
    ASSERT_FALSE(c->enviar(pedido("GET", "/status")));
    auto [ec, r] = c->receber();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(r.result_int(), 200);
  }
}

// ---------------------------------------------------------------------------
// Concurrency: idle connections do not hold up others.

TEST_F(ServidorHTTPTest, MuitasConexoesLentasNaoAtrasamUmPedidoNormal) {
  auto& s = iniciar(opcoes());
  asio::io_context io;
  std::vector<tcp::socket> lentas;
  for (int i = 0; i < 200; ++i) {
    tcp::socket& k = lentas.emplace_back(io);
    k.connect(tcp::endpoint(asio::ip::address_v4::loopback(), s.porta));
    // Half of them start a request and stall.
    if (i % 2 == 0) asio::write(k, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost")));
  }
  Cliente c(s.porta);
  ASSERT_FALSE(c.conectar());
  ASSERT_FALSE(c.enviar(pedido("GET", "/status")));
  auto [ec, r] = c.receber();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(vistas().size(), 1u);
}

// ---------------------------------------------------------------------------
// Servir and Encerrar.

TEST_F(ServidorHTTPTest, EncerrarFechaConexoesOciosasEServirTerminaSemErro) {
  auto o = opcoes();
  // Only Encerrar can close these connections within its deadline.
  o.limites.ocioso = 60s;
  o.limites.cabecalho = 60s;
  o.limites.leitura = 60s;
  auto& s = iniciar(std::move(o));
  Cliente usada(s.porta);
  ASSERT_FALSE(usada.conectar());
  ASSERT_FALSE(usada.enviar(pedido("GET", "/")));
  ASSERT_FALSE(usada.receber().first);
  Cliente muda(s.porta);
  ASSERT_FALSE(muda.conectar());

  const auto r = s.servidor->Encerrar(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(r.has_value()) << r.error().mensagem();
  const auto fim = s.aguardarFim();
  EXPECT_TRUE(fim.has_value()) << fim.error().mensagem();
  for (Cliente* c : {&usada, &muda}) {
    auto [ec, tudo] = c->lerAteFechar();
    EXPECT_EQ(tudo, "");
    EXPECT_NE(ec, beast::error::timeout);
  }
  // No check that a new connection is refused: once the port is free, tests
  // running alongside may be handed it by the kernel.
}

TEST_F(ServidorHTTPTest, EncerrarEsperaOPedidoEmAndamento) {
  auto& s = iniciar(opcoes());
  Cliente c(s.porta);
  ASSERT_FALSE(c.conectar());
  ASSERT_FALSE(c.enviar(pedido("GET", "/lento")));
  ASSERT_TRUE(portao_.aguardarEsperando(1));

  auto encerrar = std::async(std::launch::async, [&] {
    return s.servidor->Encerrar(std::chrono::steady_clock::now() + kGuarda);
  });
  // Servir ends when Encerrar has stopped accepting: only then is the handler let go.
  const auto fim = s.aguardarFim();
  EXPECT_TRUE(fim.has_value()) << fim.error().mensagem();
  portao_.abrir();
  const auto r = encerrar.get();
  EXPECT_TRUE(r.has_value()) << r.error().mensagem();
  EXPECT_EQ(concluidos_, 1);

  auto [ec, resposta] = c.receber();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(resposta.result_int(), 200);
  EXPECT_EQ(campo(resposta, bhttp::field::connection), "close");
}

TEST_F(ServidorHTTPTest, EncerrarDesisteNoPrazoEFechaOQueResta) {
  auto& s = iniciar(opcoes());
  Cliente c(s.porta);
  ASSERT_FALSE(c.conectar());
  ASSERT_FALSE(c.enviar(pedido("GET", "/lento")));
  ASSERT_TRUE(portao_.aguardarEsperando(1));

  const auto r = s.servidor->Encerrar(std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensagem(), "context deadline exceeded");
  EXPECT_TRUE(s.aguardarFim().has_value());
  auto [ec, tudo] = c.lerAteFechar();
  EXPECT_EQ(tudo, "");
  EXPECT_NE(ec, beast::error::timeout);
}

TEST_F(ServidorHTTPTest, ServirFalhaComMensagemClara) {
  asio::io_context io;
  tcp::acceptor ocupada(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string porta = std::to_string(ocupada.local_endpoint().port());
  struct Caso {
    std::string porta;
    std::string mensagem;
  };
#ifdef _WIN32
  // In the system's own words.
  const std::string emUso = internal::erroDeRede(asio::error::address_in_use, "bind").mensagem();
#else
  const std::string emUso = "bind: address already in use";
#endif
  const Caso casos[] = {
      {porta, "listen tcp 127.0.0.1:" + porta + ": " + emUso},
      {"abc", "listen tcp: address abc: invalid port"},
      {"70000", "listen tcp: address 70000: invalid port"},
  };
  for (const auto& caso : casos) {
    ServidorHTTP servidor(io_, opcoes());
    bool escutou = false;
    const auto r = servidor.Servir(caso.porta, [&](unsigned short) { escutou = true; });
    ASSERT_FALSE(r.has_value()) << caso.porta;
    EXPECT_EQ(r.error().mensagem(), caso.mensagem);
    EXPECT_FALSE(escutou);
  }
}

TEST_F(ServidorHTTPTest, ServirDepoisDeEncerrarNaoEscuta) {
  ServidorHTTP servidor(io_, opcoes());
  ASSERT_TRUE(servidor.Encerrar(std::chrono::steady_clock::now() + 1s).has_value());
  bool escutou = false;
  const auto r = servidor.Servir("0", [&](unsigned short) { escutou = true; });
  EXPECT_TRUE(r.has_value());
  EXPECT_FALSE(escutou);
}

}  // namespace
}  // namespace orvalis::http

namespace orvalis::http {
namespace {

// ---------------------------------------------------------------------------
// What a stranger can make the server hold: other users, connections, bodies.

TEST_F(ServidorHTTPTest, SoOMesmoUsuarioDoSistemaEhAtendido) {
  struct Caso {
    const char* nome;
    std::function<core::Resultado<DonoConexao>()> resposta;
    bool atendido;
  };
  const Caso casos[] = {
      {"mesmo usuário",
       [] {
         return core::Resultado<DonoConexao>(DonoConexao{"1000", true});
       },
       true},
      {"outro usuário",
       [] {
         return core::Resultado<DonoConexao>(DonoConexao{"65534", false});
       },
       false},
      {"dono desconhecido",
       [] { return core::Resultado<DonoConexao>(core::falha("sem resposta do sistema")); }, false},
  };
  for (const bool tls : {false, true}) {
    for (const auto& caso : casos) {
      SCOPED_TRACE(fmt::format("{} tls={}", caso.nome, tls));
      std::mutex mu;
      std::vector<std::pair<tcp::endpoint, tcp::endpoint>> pedidos;
      auto o = opcoes(tls ? contextoServidor() : nullptr);
      o.verificarPar = [&](const tcp::endpoint& local, const tcp::endpoint& remoto) {
        std::lock_guard trava(mu);
        pedidos.emplace_back(local, remoto);
        return caso.resposta();
      };
      auto& s = iniciar(std::move(o));
      const auto antes = vistas().size();
      auto ctx = contextoCliente();
      Cliente c(s.porta, tls ? &ctx : nullptr);
      const auto ecConexao = c.conectar();
      if (caso.atendido) {
        ASSERT_FALSE(ecConexao) << ecConexao.message();
        ASSERT_FALSE(c.enviar(pedido("GET", "/x")));
        auto [ec, r] = c.receber();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(r.result_int(), 200);
      } else {
        // Closed before a byte is read or written: no handshake, no answer.
        if (!ecConexao) {
          (void)c.enviar(pedido("GET", "/x"));
          auto [ec, resto] = c.lerAteFechar();
          EXPECT_TRUE(ec);
          EXPECT_EQ(resto, "");
        }
        EXPECT_EQ(vistas().size(), antes);
      }
      std::lock_guard trava(mu);
      ASSERT_EQ(pedidos.size(), 1u);
      EXPECT_EQ(pedidos[0].first.port(), s.porta);
      EXPECT_EQ(pedidos[0].first.address().to_string(), "127.0.0.1");
      EXPECT_EQ(pedidos[0].second.port(), c.local().port());
    }
  }
}

// A full listener makes room by closing the connection that has waited
// longest for a request (one that never sent anything counts from its
// accept); only when every connection is busy is a new one refused.
TEST_F(ServidorHTTPTest, ConexaoAlemDoLimiteTomaOLugarDaMaisOciosa) {
  const auto atendida = [](Cliente& c) {
    if (c.enviar(pedido("GET", "/x"))) return false;
    auto [ec, r] = c.receber();
    return !ec && r.result_int() == 200;
  };
  const auto fechada = [](Cliente& c) {
    auto [ec, resto] = c.lerAteFechar();
    return ec && ec != beast::error::timeout && resto.empty();
  };
  {
    auto o = opcoes();
    o.limites.maxConexoes = 2;
    o.limites.ociosaParaCeder = std::chrono::milliseconds(0);
    auto& s = iniciar(std::move(o));
    Cliente muda(s.porta), b(s.porta);
    ASSERT_FALSE(muda.conectar());
    ASSERT_FALSE(b.conectar());
    ASSERT_TRUE(atendida(b));
    Cliente c(s.porta);
    ASSERT_FALSE(c.conectar());
    EXPECT_TRUE(atendida(c));
    EXPECT_TRUE(fechada(muda));
    // Now b, answered before c, has waited longest.
    Cliente d(s.porta);
    ASSERT_FALSE(d.conectar());
    EXPECT_TRUE(atendida(d));
    EXPECT_TRUE(fechada(b));
    EXPECT_TRUE(atendida(c));
  }
  {
    // Connections that have only just come give no way: a burst past the limit
    // must not close its own members one after another, serving none of them.
    auto o = opcoes();
    o.limites.maxConexoes = 2;
    o.limites.ociosaParaCeder = std::chrono::hours(1);
    auto& s = iniciar(std::move(o));
    Cliente a(s.porta), b(s.porta);
    ASSERT_FALSE(a.conectar());
    ASSERT_FALSE(b.conectar());
    Cliente c(s.porta);
    ASSERT_FALSE(c.conectar());
    (void)c.enviar(pedido("GET", "/x"));
    EXPECT_TRUE(fechada(c));
    EXPECT_TRUE(atendida(a));
    EXPECT_TRUE(atendida(b));
  }
  {
    auto o = opcoes();
    o.limites.maxConexoes = 2;
    o.limites.ociosaParaCeder = std::chrono::milliseconds(0);
    auto& s = iniciar(std::move(o));
    Cliente a(s.porta), b(s.porta);
    for (Cliente* c : {&a, &b}) {
      ASSERT_FALSE(c->conectar());
      ASSERT_FALSE(c->enviar(pedido("GET", "/lento")));
    }
    ASSERT_TRUE(portao_.aguardarEsperando(2));
    Cliente terceira(s.porta);
    ASSERT_FALSE(terceira.conectar());
    (void)terceira.enviar(pedido("GET", "/x"));
    EXPECT_TRUE(fechada(terceira));
    portao_.abrir();
    for (Cliente* c : {&a, &b}) {
      auto [ec, r] = c->receber();
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(r.result_int(), 200);
    }
    // Once they are idle again, a new connection is served.
    Cliente nova(s.porta);
    ASSERT_FALSE(nova.conectar());
    EXPECT_TRUE(atendida(nova));
  }
}

TEST_F(ServidorHTTPTest, CorposAlemDoOrcamentoRecebem503SemSeremLidos) {
  auto o = opcoes();
  o.orcamento = std::make_shared<OrcamentoCorpos>(20);
  auto& s = iniciar(std::move(o));

  // Holds 10 bytes of the budget while its handler waits.
  Cliente a(s.porta);
  ASSERT_FALSE(a.conectar());
  ASSERT_FALSE(a.enviar(pedido("POST", "/lento", "Content-Length: 10\r\n", "0123456789")));
  ASSERT_TRUE(portao_.aguardarEsperando(1));

  const struct {
    const char* nome;
    std::string extras, corpo;
  } recusados[] = {
      {"declarado acima do que resta", "Content-Length: 15\r\n", std::string(15, 'y')},
      // A body in chunks takes the route's whole limit plus one.
      {"em pedaços", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& caso : recusados) {
    Cliente b(s.porta);
    ASSERT_FALSE(b.conectar());
    ASSERT_FALSE(b.enviar(pedido("POST", "/eco", caso.extras, caso.corpo)));
    auto [ec, r] = b.receber();
    ASSERT_FALSE(ec) << caso.nome << ": " << ec.message();
    EXPECT_EQ(r.result_int(), 503) << caso.nome;
    EXPECT_EQ(campo(r, bhttp::field::content_type), "application/json; charset=utf-8");
    EXPECT_EQ(r.body(),
              "{\"erro\":\"agente ocupado: muitas requisições em andamento; tente novamente em "
              "instantes\"}\n");
    EXPECT_FALSE(r.keep_alive()) << caso.nome;
  }
  // Smaller bodies still fit beside the held one.
  Cliente c(s.porta);
  ASSERT_FALSE(c.conectar());
  ASSERT_FALSE(c.enviar(pedido("POST", "/eco", "Content-Length: 9\r\n", "012345678")));
  EXPECT_EQ(c.receber().second.result_int(), 200);

  // The budget comes back with the request.
  portao_.abrir();
  ASSERT_FALSE(a.receber().first);
  Cliente d(s.porta);
  ASSERT_FALSE(d.conectar());
  ASSERT_FALSE(d.enviar(pedido("POST", "/eco", "Content-Length: 15\r\n", std::string(15, 'z'))));
  EXPECT_EQ(d.receber().second.result_int(), 200);
  for (const auto& v : vistas()) EXPECT_NE(std::string_view(v.corpo), std::string(15, 'y'));
}

// A small body (16 bytes on /pequeno) takes nothing from the budget, and one
// declared longer than its limit is handed over at once, unread.
TEST_F(ServidorHTTPTest, CorpoPequenoForaDoOrcamento) {
  auto o = opcoes();
  o.orcamento = std::make_shared<OrcamentoCorpos>(20);
  auto& s = iniciar(std::move(o));

  // Holds the whole budget while its handler waits.
  Cliente a(s.porta);
  ASSERT_FALSE(a.conectar());
  ASSERT_FALSE(a.enviar(pedido("POST", "/lento", "Content-Length: 16\r\n", std::string(16, 'x'))));
  ASSERT_TRUE(portao_.aguardarEsperando(1));
  Cliente b(s.porta);
  ASSERT_FALSE(b.conectar());
  ASSERT_FALSE(b.enviar(pedido("POST", "/eco", "Content-Length: 5\r\n", "cheio")));
  EXPECT_EQ(b.receber().second.result_int(), 503);

  const struct {
    const char* nome;
    std::string extras, corpo;
    std::string lido;
    bool excedeu;
  } casos[] = {
      {"no limite", "Content-Length: 16\r\n", "0123456789abcdef", "0123456789abcdef", false},
      {"em pedaços", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", "abc", false},
      {"em pedaços além", "Transfer-Encoding: chunked\r\n", "10\r\n0123456789abcdef\r\n1\r\ng\r\n",
       "0123456789abcdef", true},
      // Nothing of it has come yet, and nothing of it is waited for.
      {"declarado além", "Content-Length: 1048576\r\n", "", "", true},
      {"declarado além, à espera de 100 Continue", "Content-Length: 17\r\nExpect: 100-continue\r\n",
       "", "", true},
  };
  for (const auto& caso : casos) {
    Cliente c(s.porta);
    ASSERT_FALSE(c.conectar());
    ASSERT_FALSE(c.enviar(pedido("POST", "/pequeno", caso.extras, caso.corpo)));
    auto [ec, r] = c.receber();
    ASSERT_FALSE(ec) << caso.nome << ": " << ec.message();
    EXPECT_EQ(r.result_int(), 200) << caso.nome;
    const auto vista = vistas().back();
    EXPECT_EQ(vista.caminho, "/pequeno") << caso.nome;
    EXPECT_EQ(std::string_view(vista.corpo), caso.lido) << caso.nome;
    EXPECT_EQ(vista.corpoExcedeu, caso.excedeu) << caso.nome;
    EXPECT_EQ(r.keep_alive(), !caso.excedeu) << caso.nome;
  }
  portao_.abrir();
  EXPECT_EQ(a.receber().second.result_int(), 200);
}

TEST_F(ServidorHTTPTest, ClienteQueDesisteTornaOPedidoAbandonado) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    auto& s = iniciar(opcoes(tls ? contextoServidor() : nullptr));
    auto ctx = contextoCliente();
    const int antes = abandonos_;
    {
      Cliente c(s.porta, tls ? &ctx : nullptr);
      ASSERT_FALSE(c.conectar());
      ASSERT_FALSE(c.enviar(pedido("POST", "/espera-abandono", "Content-Length: 5\r\n", "longo")));
      std::this_thread::sleep_for(50ms);
      c.fechar();
    }
    const auto fim = std::chrono::steady_clock::now() + kGuarda;
    while (abandonos_ == antes && std::chrono::steady_clock::now() < fim) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(abandonos_, antes + 1);

    // A request pipelined behind the first is input, not a departure.
    Cliente c(s.porta, tls ? &ctx : nullptr);
    ASSERT_FALSE(c.conectar());
    ASSERT_FALSE(c.enviar(pedido("POST", "/espera-abandono", "Content-Length: 5\r\n", "curto") +
                          pedido("GET", "/seguinte")));
    auto [ec, r] = c.receber();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(r.body(), "vivo");
    auto [ec2, r2] = c.receber();
    ASSERT_FALSE(ec2) << ec2.message();
    EXPECT_EQ(r2.result_int(), 200);
  }
}

}  // namespace
}  // namespace orvalis::http
