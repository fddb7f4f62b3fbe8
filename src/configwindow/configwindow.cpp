#include "configwindow/configwindow.hpp"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "platform/dialogo.hpp"

namespace orvalis::configwindow {

namespace {

std::mutex mu;
bool aberta = false;  // guarded by mu: from Abrir until its task ends

void executar(std::string porta, winui::Operacoes ui) {
  logger::Warn("WebView2 indisponível nesta máquina — abrindo configurações no navegador padrão");
  if (auto r = ui.AbrirURL(fmt::format("https://127.0.0.1:{}/", porta)); !r) {
    ui.MostrarMensagem(platform::kTituloMensagens,
                       fmt::format("Não foi possível abrir as configurações:\n{}", r.error()));
  }
  std::lock_guard t(mu);
  aberta = false;
}

}  // namespace

void Abrir(const std::string& porta, const std::string& /*portaUI*/, const winui::Operacoes& ui) {
  {
    std::lock_guard t(mu);
    if (aberta) return;
    aberta = true;
  }
  std::thread(executar, porta, ui).detach();
}

}  // namespace orvalis::configwindow
