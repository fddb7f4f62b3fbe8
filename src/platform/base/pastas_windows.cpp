#include <windows.h>

#include <vector>

#include "platform/base/pastas.hpp"
#include "platform/base/texto_windows.hpp"

namespace orvalis::platform {

core::Resultado<std::string> pastaDadosUsuario() {
  const DWORD n = GetEnvironmentVariableW(L"AppData", nullptr, 0);
  if (n <= 1) return core::falha("%AppData% is not defined");
  std::vector<wchar_t> buf(n);
  const DWORD lidos = GetEnvironmentVariableW(L"AppData", buf.data(), n);
  if (lidos == 0 || lidos >= n) return core::falha("%AppData% is not defined");
  return deUtf16(std::wstring_view(buf.data(), lidos));
}

}  // namespace orvalis::platform
