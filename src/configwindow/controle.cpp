#include "configwindow/configwindow.hpp"

#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "icones/icones.hpp"
#include "logger/logger.hpp"
#include "platform/rede/par_local.hpp"

namespace orvalis::configwindow {

core::Resultado<void> PaginaDoUsuario(const std::string& porta) {
  namespace asio = boost::asio;
  const std::string endereco = "127.0.0.1:" + porta;
  unsigned numero = 0;
  const auto [fim, erro] = std::from_chars(porta.data(), porta.data() + porta.size(), numero);
  if (erro != std::errc{} || fim != porta.data() + porta.size() || numero == 0 || numero > 65535) {
    return core::falha("porta inválida: {}", porta);
  }
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(numero)}, ec);
  if (ec) return core::falha("dial tcp {}: {}", endereco, ec.message());
  const auto local = s.local_endpoint(ec);
  const auto remoto = ec ? asio::ip::tcp::endpoint{} : s.remote_endpoint(ec);
  if (ec) return core::falha("dial tcp {}: {}", endereco, ec.message());
  // The connection has an owner once the listener's process has accepted it;
  // the agent does so at once, a listener that never does is no one's page.
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto dono = platform::DonoDoParLocal(local, remoto);
    if (dono) {
      if (dono->mesmoUsuario) return {};
      return core::falha("a porta {} pertence a outro usuário do sistema (id {})", endereco,
                         dono->id);
    }
    if (dono.error().tipo() != core::TipoErro::NaoEncontrado ||
        std::chrono::steady_clock::now() >= limite) {
      return core::falha(std::move(dono.error()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Controle::~Controle() {
  std::unique_lock l(mu_);
  terminou_.wait(l, [&] { return tarefas_ == 0; });
}

void Controle::Abrir(const config::Config& cfg) {
  std::unique_lock l(mu_);
  if (aberta_) {
    const std::uintptr_t janela = janela_;
    l.unlock();
    // Zero while the window is being made or the fallback runs: nothing to raise.
    if (janela != 0) deps_.ui->TrazerParaFrente(janela);
    return;
  }
  aberta_ = true;
  ++tarefas_;
  std::thread(&Controle::executar, this, cfg.Porta, cfg.PortaUI).detach();
}

void Controle::executar(std::string porta, std::string portaUI) {
  // The window and its loop belong to the thread that made them: this one.
  platform::configwindow::Configuracao c;
  c.titulo = std::string(kTitulo);
  c.pastaDados = deps_.pastaDados;
  c.icone = deps_.icone;
  if (auto pagina = deps_.conferirPagina(portaUI); !pagina) {
    recusar(pagina.error());
  } else if (auto visao = deps_.janelas->Criar(c)) {
    {
      std::lock_guard l(mu_);
      janela_ = visao->Janela();
    }
    visao->Navegar(fmt::format("http://127.0.0.1:{}/", portaUI));
    visao->Executar();
    visao->Destruir();
  } else {
    logger::Warn("WebView2 indisponível nesta máquina — abrindo configurações no navegador padrão");
    // A browser asks no owner: another user's program that took the signing
    // port first would be the page that asks for a PFX and its password.
    if (auto servico = deps_.conferirPagina(porta); !servico) {
      recusar(servico.error());
    } else if (auto r = deps_.ui->AbrirURL(fmt::format("https://127.0.0.1:{}/", porta)); !r) {
      deps_.ui->MostrarMensagem(
          platform::winui::kTituloMensagens,
          fmt::format("Não foi possível abrir as configurações:\n{}", r.error()));
    }
  }
  std::lock_guard l(mu_);
  aberta_ = false;
  janela_ = 0;
  --tarefas_;
  // Under the lock: a destructor woken by it destroys the condition next.
  terminou_.notify_all();
}

void Controle::recusar(const core::Erro& motivo) {
  logger::Warn("configurações não abertas: {}", motivo);
  deps_.ui->MostrarMensagem(platform::winui::kTituloMensagens,
                            fmt::format("Não foi possível abrir as configurações:\n{}", motivo));
}

bool Controle::aberta() const {
  std::lock_guard l(mu_);
  return aberta_;
}

std::uintptr_t Controle::janela() const {
  std::lock_guard l(mu_);
  return janela_;
}

void Abrir(const config::Config& cfg) {
  // Lives as long as the process: a window may outlast the tray.
  static Controle* const controle = [] {
    Dependencias d;
    if (auto dados = config::Dir()) d.pastaDados = *dados + "/navegador";
    d.icone = icones::Bandeja();
    return new Controle(std::move(d));
  }();
  controle->Abrir(cfg);
}

}  // namespace orvalis::configwindow
