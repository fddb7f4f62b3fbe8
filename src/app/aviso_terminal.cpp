#include "app/aviso_terminal.hpp"

#include <fmt/format.h>

#include "platform/processo/terminal.hpp"
#include "update/update.hpp"

namespace orvalis::app {

namespace {

std::string texto(const std::string& api, const std::string& pagina,
                  const std::string& arquivoLog) {
  return fmt::format(
      "Assinador Orvalis {} em execução (encerre com Ctrl+C)\n"
      "  API de assinatura:        {}\n"
      "  página de configurações:  {}\n"
      "  log:                      {}\n",
      update::VersaoAgente, api, pagina, arquivoLog);
}

}  // namespace

AvisoNoTerminal::AvisoNoTerminal(std::string arquivoLog)
    : arquivoLog_(std::move(arquivoLog)), terminal_(platform::ErroPadraoEhTerminal()) {}

void AvisoNoTerminal::Escutando(bool https, unsigned short porta) {
  anotar(https, https ? fmt::format("https://127.0.0.1:{}", porta)
                      : fmt::format("http://127.0.0.1:{}/", porta));
}

void AvisoNoTerminal::Falhou(bool https, const core::Erro& e) {
  anotar(https, fmt::format("não iniciou — {}", e));
}

void AvisoNoTerminal::anotar(bool https, std::string linha) {
  if (!terminal_) return;
  std::string dito;
  {
    std::lock_guard trava(trava_);
    auto& lugar = https ? https_ : ui_;
    if (lugar) return;
    lugar = std::move(linha);
    if (!https_ || !ui_) return;
    dito = texto(*https_, *ui_, arquivoLog_);
  }
  platform::EscreverNoTerminal(dito);
}

}  // namespace orvalis::app
