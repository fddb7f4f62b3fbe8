#include <windows.h>

#include <optional>
#include <string>

#include "platform/base/texto_windows.hpp"
#include "platform/winui/dialogo.hpp"
#include "platform/winui/user32_windows.hpp"

namespace orvalis::platform::winui {

namespace {

// A text holding a zero character has no zero-terminated form; it is shown
// as no text at all rather than cut short.
std::optional<std::wstring> terminado(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  return paraUtf16(s);
}

}  // namespace

// Windows has no such thread: a message box may be shown from any thread.
void RegistrarLinhaPrincipal() {}

void mostrarMensagem(std::string_view titulo, std::string_view texto) {
  using MessageBoxW_t = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  static const auto messageBox = user32::procedimento<MessageBoxW_t>("MessageBoxW");
  if (messageBox == nullptr) return;
  const auto t = terminado(titulo);
  const auto m = terminado(texto);
  // No owner and no flag beyond the icon: the box neither stays on top nor
  // pushes itself to the front.
  messageBox(nullptr, m ? m->c_str() : nullptr, t ? t->c_str() : nullptr,
             MB_OK | MB_ICONINFORMATION);
}

}  // namespace orvalis::platform::winui
