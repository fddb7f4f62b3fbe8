#include <windows.h>

#include "platform/dialogo.hpp"
#include "platform/texto_windows.hpp"

namespace orvalis::platform {

// Windows has no such thread: a message box may be shown from any thread.
void registrarLinhaPrincipal() {}

void mostrarMensagem(std::string_view titulo, std::string_view texto) {
  const std::wstring t = paraUtf16(titulo);
  const std::wstring m = paraUtf16(texto);
  MessageBoxW(nullptr, m.c_str(), t.c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace orvalis::platform
