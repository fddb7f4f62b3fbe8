#include <windows.h>

#include "platform/processo/terminal.hpp"
#include "platform/base/texto_windows.hpp"

namespace orvalis::platform {

namespace {

HANDLE console() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD modo = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_CHAR ||
      !GetConsoleMode(h, &modo)) {
    return nullptr;
  }
  return h;
}

}  // namespace

bool ErroPadraoEhTerminal() { return console() != nullptr; }

void EscreverNoTerminal(std::string_view texto) {
  HANDLE h = console();
  if (h == nullptr) return;
  // The console's code page is not UTF-8: it takes UTF-16.
  const std::wstring w = paraUtf16(texto);
  DWORD escritos = 0;
  WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &escritos, nullptr);
}

}  // namespace orvalis::platform
