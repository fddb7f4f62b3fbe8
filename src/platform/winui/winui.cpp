#include "platform/winui/winui.hpp"

#include "platform/winui/abertura.hpp"

namespace orvalis::platform::winui {

namespace {

// Each system's code is in the files of each service.
class Sistema final : public Api {
 public:
  void MostrarMensagem(std::string_view titulo, std::string_view texto) override {
    mostrarMensagem(titulo, texto);
  }
  core::Resultado<void> AbrirURL(const std::string& url) override { return abrirURL(url); }
  core::Resultado<void> AbrirPasta(const std::string& pasta) override { return abrirPasta(pasta); }
  void TrazerParaFrente(JanelaNativa janela) override { trazerParaFrente(janela); }
};

}  // namespace

Api& DoSistema() {
  static Sistema sistema;
  return sistema;
}

}  // namespace orvalis::platform::winui
