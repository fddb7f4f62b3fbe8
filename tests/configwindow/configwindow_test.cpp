#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "comum/captura.hpp"
#include "comum/sistema.hpp"
#include "configwindow/configwindow.hpp"
#include "fakes/configwindow_falso.hpp"
#include "fakes/winui_falso.hpp"

namespace orvalis::teste {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Waits up to 20 s for `pred`; the window's task runs on a thread of its own.
template <typename F>
bool aguardar(F pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class Janela : public ::testing::Test {
 protected:
  Janela() {
    cfg.Porta = "47100";
    cfg.PortaUI = "47101";
    d.janelas = &navegador;
    d.ui = &ui;
    d.conferirPagina = [this](const std::string& porta) -> core::Resultado<void> {
      std::lock_guard l(mu);
      conferidas.push_back(porta);
      if (auto a = alheias.find(porta); a != alheias.end()) return core::falha("{}", a->second);
      return {};
    };
  }
  // The boxes shown, each as "title|text".
  std::vector<std::string> caixas() const {
    std::vector<std::string> r;
    for (const auto& c : ui.caixas()) r.push_back(c.titulo + "|" + c.texto);
    return r;
  }
  template <typename T>
  T ler(const T& campo) {
    std::lock_guard l(mu);
    return campo;
  }

  config::Config cfg;
  NavegadorFalso navegador;
  WinuiFalso ui;
  std::mutex mu;
  std::vector<std::string> conferidas;         // guarded by mu: ports whose page was checked
  std::map<std::string, std::string> alheias;  // guarded by mu: port → the check's failure
  configwindow::Dependencias d;
};

TEST_F(Janela, EstadosDaJanela) {
  configwindow::Controle c(d);
  navegador.set(&NavegadorFalso::segurarCriacao, true);

  // closed → opening: a task starts and makes the window.
  c.Abrir(cfg);
  ASSERT_TRUE(aguardar([&] { return navegador.ler(navegador.criando); }));
  EXPECT_TRUE(c.aberta());
  EXPECT_EQ(c.janela(), 0u);
  // opening: a second click does nothing, and returns although the window is
  // still being made (the lock is not held meanwhile).
  auto segundo = std::async(std::launch::async, [&] { c.Abrir(cfg); });
  ASSERT_EQ(segundo.wait_for(20s), std::future_status::ready);
  EXPECT_THAT(ui.trazidas(), IsEmpty());

  // opening → open: the handle is recorded and the page loads.
  navegador.set(&NavegadorFalso::segurarCriacao, false);
  ASSERT_TRUE(aguardar([&] { return c.janela() != 0; }));
  ASSERT_TRUE(aguardar([&] { return !navegador.ler(navegador.navegacoes).empty(); }));
  EXPECT_THAT(navegador.ler(navegador.navegacoes), ElementsAre("http://127.0.0.1:47101/"));
  EXPECT_THAT(navegador.ler(navegador.titulos), ElementsAre("Assinador Orvalis — Configurações"));
  // open: a click brings that window to the front and makes no other.
  c.Abrir(cfg);
  EXPECT_THAT(ui.trazidas(), ElementsAre(c.janela()));
  EXPECT_EQ(navegador.ler(navegador.criadas), 1);

  // The user closes it: the view is destroyed and the state is closed again.
  navegador.set(&NavegadorFalso::fechar, true);
  ASSERT_TRUE(aguardar([&] { return !c.aberta(); }));
  EXPECT_EQ(c.janela(), 0u);
  EXPECT_EQ(navegador.ler(navegador.destruidas), 1);

  // A new click makes a fresh window that loads the page again.
  c.Abrir(cfg);
  ASSERT_TRUE(aguardar([&] { return navegador.ler(navegador.navegacoes).size() == 2; }));
  EXPECT_EQ(navegador.ler(navegador.criadas), 2);
  EXPECT_THAT(ui.urls(), IsEmpty());
  navegador.set(&NavegadorFalso::fechar, true);
  ASSERT_TRUE(aguardar([&] { return !c.aberta(); }));
}

TEST_F(Janela, PortaDaInterfaceNaoPadrao) {
  cfg.PortaUI = "51234";
  configwindow::Controle c(d);
  c.Abrir(cfg);
  ASSERT_TRUE(aguardar([&] { return !navegador.ler(navegador.navegacoes).empty(); }));
  EXPECT_THAT(navegador.ler(navegador.navegacoes), ElementsAre("http://127.0.0.1:51234/"));
  navegador.set(&NavegadorFalso::fechar, true);
  ASSERT_TRUE(aguardar([&] { return !c.aberta(); }));
}

TEST_F(Janela, SemNavegadorEmbutidoAbreONavegadorPadrao) {
  cfg.Porta = "48123";
  navegador.set(&NavegadorFalso::semVisao, true);
  configwindow::Controle c(d);
  CapturaDeErroPadrao captura;
  for (int vez = 1; vez <= 2; ++vez) {
    c.Abrir(cfg);
    ASSERT_TRUE(aguardar([&] { return !c.aberta(); }));
  }
  EXPECT_THAT(ui.urls(), ElementsAre("https://127.0.0.1:48123/", "https://127.0.0.1:48123/"));
  // The browser goes to the signing port only once its listener passed the check too.
  EXPECT_THAT(ler(conferidas), ElementsAre("47101", "48123", "47101", "48123"));
  const std::string log = captura.terminar();
  const std::string linha =
      "[WARN] WebView2 indisponível nesta máquina — abrindo configurações no navegador padrão\n";
  EXPECT_NE(log.find(linha), std::string::npos) << log;
  EXPECT_NE(log.find(linha, log.find(linha) + 1), std::string::npos) << "one line per click";
  EXPECT_THAT(caixas(), IsEmpty());
  EXPECT_THAT(ui.trazidas(), IsEmpty());
}

TEST_F(Janela, NavegadorPadraoQueNaoAbreMostraAMensagemEVoltaAFechado) {
  navegador.set(&NavegadorFalso::semVisao, true);
  ui.falharAberturas("fork/exec xdg-open: no such file or directory");
  configwindow::Controle c(d);
  c.Abrir(cfg);
  ASSERT_TRUE(aguardar([&] { return !c.aberta(); }));
  EXPECT_THAT(caixas(), ElementsAre("Assinador Orvalis|Não foi possível abrir as configurações:\n"
                                    "fork/exec xdg-open: no such file or directory"));
  // A later click tries again from the start.
  ui.falharAberturas(std::nullopt);
  c.Abrir(cfg);
  ASSERT_TRUE(aguardar([&] { return !c.aberta(); }));
  EXPECT_EQ(ui.urls().size(), 2u);
  EXPECT_EQ(caixas().size(), 1u);
}

// Without an embedded browser the default browser gets the signing port's page only when that
// listener is the user's own: another user's program that took the port before the agent (whose
// own listener then failed, the tray still "ativo") would get a PFX and its password.
TEST_F(Janela, NavegadorPadraoNaoVaiAPortaDeOutroUsuario) {
  const std::string alheia =
      "a porta 127.0.0.1:47100 pertence a outro usuário do sistema (id 1001)";
  {
    std::lock_guard l(mu);
    alheias["47100"] = alheia;
  }
  navegador.set(&NavegadorFalso::semVisao, true);
  configwindow::Controle c(d);
  CapturaDeErroPadrao captura;
  c.Abrir(cfg);
  ASSERT_TRUE(aguardar([&] { return !c.aberta(); }));
  const std::string log = captura.terminar();
  EXPECT_THAT(ui.urls(), IsEmpty());
  EXPECT_THAT(ler(conferidas), ElementsAre("47101", "47100"));
  // The same box as for the window's own port.
  EXPECT_THAT(caixas(),
              ElementsAre("Assinador Orvalis|Não foi possível abrir as configurações:\n" + alheia));
  const std::string linha = "[WARN] configurações não abertas: " + alheia + "\n";
  ASSERT_NE(log.find(linha), std::string::npos) << log;
  EXPECT_EQ(log.find(linha, log.find(linha) + 1), std::string::npos) << "one line: " << log;

  // Checked again at the next click: once the port is the user's, the browser goes there.
  {
    std::lock_guard l(mu);
    alheias.clear();
  }
  c.Abrir(cfg);
  ASSERT_TRUE(aguardar([&] { return !c.aberta(); }));
  EXPECT_THAT(ui.urls(), ElementsAre("https://127.0.0.1:47100/"));
  EXPECT_EQ(caixas().size(), 1u);
}

TEST_F(Janela, PaginaQueNaoEDoUsuarioNaoEntraNaJanela) {
  {
    std::lock_guard l(mu);
    alheias["47101"] = "a porta 127.0.0.1:47101 pertence a outro usuário do sistema (id 1001)";
  }
  configwindow::Controle c(d);
  CapturaDeErroPadrao captura;
  c.Abrir(cfg);
  ASSERT_TRUE(aguardar([&] { return !c.aberta(); }));
  const std::string log = captura.terminar();
  const std::string linha =
      "[WARN] configurações não abertas: a porta 127.0.0.1:47101 pertence a outro usuário do "
      "sistema (id 1001)\n";
  ASSERT_NE(log.find(linha), std::string::npos) << log;
  EXPECT_EQ(log.find(linha, log.find(linha) + 1), std::string::npos) << "one line: " << log;
  // No window and no default browser: the user is told why.
  EXPECT_THAT(navegador.ler(navegador.titulos), IsEmpty());
  EXPECT_THAT(ui.urls(), IsEmpty());
  EXPECT_THAT(ler(conferidas), ElementsAre("47101"));
  EXPECT_THAT(caixas(), ElementsAre("Assinador Orvalis|Não foi possível abrir as "
                                    "configurações:\na porta 127.0.0.1:47101 pertence a "
                                    "outro usuário do sistema (id 1001)"));
  // The port is checked again at the next click, and the window opens once it is ours.
  {
    std::lock_guard l(mu);
    alheias.clear();
  }
  c.Abrir(cfg);
  ASSERT_TRUE(aguardar([&] { return !navegador.ler(navegador.navegacoes).empty(); }));
  EXPECT_THAT(ler(conferidas), ElementsAre("47101", "47101"));
  navegador.set(&NavegadorFalso::fechar, true);
  ASSERT_TRUE(aguardar([&] { return !c.aberta(); }));
}

// The system's check against listeners of this process: the user's own. (Another
// user's listener is in tests/desktop/agente_desktop_test.py, which can start one.)
TEST(PaginaDoUsuario, OuvinteQueAceitaEDoUsuario) {
  if (teste::sobWine()) {
    GTEST_SKIP() << "Wine's TCP table names no process for a socket made by accept()";
  }
  namespace asio = boost::asio;
  asio::io_context io;
  // Accepts and holds one connection, as the agent's listener does.
  asio::ip::tcp::acceptor aceita(io, {asio::ip::address_v4::loopback(), 0});
  std::thread t([&] {
    boost::system::error_code ec;
    asio::ip::tcp::socket s(io);
    aceita.accept(s, ec);
    char c;
    s.read_some(asio::buffer(&c, 1), ec);  // until the checker closes
  });
  const auto minha = configwindow::PaginaDoUsuario(std::to_string(aceita.local_endpoint().port()));
  EXPECT_TRUE(minha) << minha.error().mensagem();
  t.join();
}

TEST(PaginaDoUsuario, OuvinteQueNaoAceitaPortaLivreOuInvalidaNao) {
  namespace asio = boost::asio;
  asio::io_context io;
  const auto ouvinte = [&] {
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return a;
  };
  // Listens but never accepts: nobody's page.
  auto calado = ouvinte();
  auto r = configwindow::PaginaDoUsuario(std::to_string(calado.local_endpoint().port()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(), ::testing::HasSubstr("identificar dono da conexão local"));

  // Nothing there.
  std::string livre;
  {
    auto a = ouvinte();
    livre = std::to_string(a.local_endpoint().port());
  }
  r = configwindow::PaginaDoUsuario(livre);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(), ::testing::StartsWith("dial tcp 127.0.0.1:" + livre + ": "));

  for (const char* porta : {"", "0", "65536", "47101x", "-1"}) {
    r = configwindow::PaginaDoUsuario(porta);
    ASSERT_FALSE(r) << porta;
    EXPECT_EQ(r.error().mensagem(), std::string("porta inválida: ") + porta);
  }
}

}  // namespace
}  // namespace orvalis::teste
