#include <windows.h>

#include "platform/winui/janela.hpp"
#include "platform/winui/user32_windows.hpp"

namespace orvalis::platform::winui {

void trazerParaFrente(JanelaNativa janela) {
  if (janela == 0) return;
  using ShowWindow_t = BOOL(WINAPI*)(HWND, int);
  using SetForegroundWindow_t = BOOL(WINAPI*)(HWND);
  static const auto mostrar = user32::procedimento<ShowWindow_t>("ShowWindow");
  static const auto aFrente = user32::procedimento<SetForegroundWindow_t>("SetForegroundWindow");
  const HWND h = reinterpret_cast<HWND>(janela);
  // Restored first, so a minimised window comes back at its normal size
  // before it is asked to become the active one. Windows may refuse either;
  // there is nothing the caller could do about it.
  if (mostrar != nullptr) mostrar(h, SW_RESTORE);
  if (aFrente != nullptr) aFrente(h);
}

}  // namespace orvalis::platform::winui
