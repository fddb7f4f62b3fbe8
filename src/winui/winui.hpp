// The desktop's small services: a message box, the default browser, the file
// manager and bringing a window forward (platform/winui/dialogo.hpp,
// abertura.hpp and janela.hpp say what each system does). No state and no
// lock; any thread may call any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/erro.hpp"

namespace orvalis::winui {

// Shows the box (information icon, one OK button) and returns when the user
// closes it; without a display, writes the title and text to standard error
// and returns at once.
void MostrarMensagem(std::string_view titulo, std::string_view texto);
// Start the program that opens them; the result says only whether it started.
core::Resultado<void> AbrirURL(const std::string& url);
core::Resultado<void> AbrirPasta(const std::string& pasta);
// Restores the window and brings it to the front; reports nothing.
void TrazerParaFrente(std::uintptr_t janela);

// The four operations as values, so that their callers can be given a fake.
struct Operacoes {
  std::function<void(std::string_view titulo, std::string_view texto)> MostrarMensagem;
  std::function<core::Resultado<void>(const std::string&)> AbrirURL;
  std::function<core::Resultado<void>(const std::string&)> AbrirPasta;
  std::function<void(std::uintptr_t)> TrazerParaFrente;
};

Operacoes DoSistema();

}  // namespace orvalis::winui
