#include "winui/winui.hpp"

#include "platform/winui/abertura.hpp"
#include "platform/winui/dialogo.hpp"
#include "platform/winui/janela.hpp"

namespace orvalis::winui {

void MostrarMensagem(std::string_view titulo, std::string_view texto) {
  platform::mostrarMensagem(titulo, texto);
}

core::Resultado<void> AbrirURL(const std::string& url) { return platform::abrirURL(url); }

core::Resultado<void> AbrirPasta(const std::string& pasta) { return platform::abrirPasta(pasta); }

void TrazerParaFrente(std::uintptr_t janela) { platform::trazerParaFrente(janela); }

Operacoes DoSistema() {
  return {winui::MostrarMensagem, winui::AbrirURL, winui::AbrirPasta, winui::TrazerParaFrente};
}

}  // namespace orvalis::winui
