// The desktop's small services, as code above the platform layer reaches
// them: a message box, the default browser, the file manager and bringing one
// of the agent's windows forward. dialogo.hpp, abertura.hpp and janela.hpp say
// what each system does; this header brings in the title of the agent's
// boxes, the main-thread registration and the window handle too.
#pragma once

#include <string>
#include <string_view>

#include "core/erro.hpp"
#include "platform/winui/dialogo.hpp"
#include "platform/winui/janela.hpp"

namespace orvalis::platform::winui {

// Every operation may be called from any thread at any time (fakes for tests
// must allow the same).
class Api {
 public:
  virtual ~Api() = default;

  // Shows the box (information icon, one OK button) and returns when the user
  // closes it; without a display, writes the title and text to standard error
  // and returns at once.
  virtual void MostrarMensagem(std::string_view titulo, std::string_view texto) = 0;

  // Start the program that opens them; the result says only whether it started.
  virtual core::Resultado<void> AbrirURL(const std::string& url) = 0;
  virtual core::Resultado<void> AbrirPasta(const std::string& pasta) = 0;

  // Restores the window and brings it to the front; reports nothing.
  virtual void TrazerParaFrente(JanelaNativa janela) = 0;
};

// The system's services; lives as long as the process.
Api& DoSistema();

}  // namespace orvalis::platform::winui
