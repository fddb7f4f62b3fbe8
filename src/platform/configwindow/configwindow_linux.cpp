// Linux: the window runs in a process of its own, the agent's executable
// started again in window mode. WebKitGTK maps some 150 MiB into the process
// that shows a view, and keeps it until the process ends; the agent stays
// small and loses nothing when the window is closed, and a fault in the
// browser stack cannot take the signing service with it. WebView2 works the
// same way on Windows, with its browser in processes of its own.
//
// This is the agent's side; janela_filha_linux.cpp is the window's.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/configwindow/configwindow.hpp"
#include "platform/configwindow/protocolo_navegador_linux.hpp"
#include "platform/processo/processo.hpp"
#include "platform/processo/processo_linux.hpp"
#include "platform/winui/janela_linux.hpp"

extern char** environ;

namespace orvalis::platform::configwindow {

using namespace internal;

namespace {

// How long a window process may take to show itself or to end once asked.
constexpr auto kEsperaJanela = std::chrono::seconds(20);
constexpr auto kEsperaFim = std::chrono::seconds(5);

// A window process: its pid and the agent's end of the socket pair.
class VisaoProcesso final : public Visao {
 public:
  VisaoProcesso(pid_t pid, int canal) : pid_(pid), canal_(canal) {
    static std::atomic<winui::JanelaNativa> proxima{1};
    janela_ = proxima++;
    winui::registrarJanela(janela_, [this] { enviar(kFrente); });
  }
  ~VisaoProcesso() override {
    Destruir();
    if (canal_ >= 0) ::close(canal_);
  }

  winui::JanelaNativa Janela() const override { return janela_; }

  void Navegar(const std::string& url) override {
    // A line break would end the command early.
    if (url.find_first_of("\r\n") != std::string::npos) return;
    enviar(std::string(kNavegar) + url);
  }

  // The window process says nothing more: its stream ends when it closes.
  void Executar() override {
    char bloco[256];
    for (;;) {
      const ssize_t n = ::read(canal_, bloco, sizeof bloco);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      return;
    }
  }

  void Destruir() override {
    winui::esquecerJanela(janela_);
    {
      std::lock_guard l(mu_);
      if (!fechado_) ::shutdown(canal_, SHUT_WR);  // the window closes on the stream's end
      fechado_ = true;
    }
    esperarFim();
  }

 private:
  void enviar(std::string_view linha) {
    std::lock_guard l(mu_);
    if (!fechado_) escreverLinha(canal_, linha);
  }

  // Reaps the process, ending it when it does not go by itself.
  void esperarFim() {
    std::lock_guard l(mu_);
    if (pid_ <= 0) return;
    const auto limite = std::chrono::steady_clock::now() + kEsperaFim;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limite) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  pid_t pid_;
  const int canal_;
  winui::JanelaNativa janela_ = 0;
  std::mutex mu_;
  bool fechado_ = false;  // guarded by mu_: the agent's side of the stream is shut
};

class Sistema final : public Api {
 public:
  std::unique_ptr<Visao> Criar(const Configuracao& c) override;
};

}  // namespace

std::unique_ptr<Visao> Sistema::Criar(const Configuracao& c) {
  auto exe = caminhoExecutavel();
  if (!exe) return nullptr;
  int par[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par) != 0) return nullptr;
  const int nosso = par[0], deles = par[1];
  // The executable as it runs now, even if an update has renamed it since.
  auto pid = interno::lancar({"/proc/self/exe", std::string(kModo), c.titulo,
                              std::to_string(c.largura), std::to_string(c.altura), c.pastaDados},
                             false, {}, environ, deles, deles);
  ::close(deles);
  if (!pid) {
    ::close(nosso);
    return nullptr;
  }
  auto v = std::make_unique<VisaoProcesso>(*pid, nosso);
  const std::string icone = mensagemIcone(c.icone);
  // The window shows itself within seconds, or it never will.
  pollfd p{nosso, POLLIN, 0};
  const bool enviado = escreverTudo(nosso, icone);
  const int prontos =
      enviado ? ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kEsperaJanela).count()))
              : 0;
  const auto resposta = prontos == 1 ? lerLinha(nosso) : std::nullopt;
  if (resposta != kPronta) return nullptr;  // v's destructor ends the process
  return v;
}

Api& DoSistema() {
  static Sistema sistema;
  return sistema;
}

}  // namespace orvalis::platform::configwindow
