#include <windows.h>

#include <vector>

#include "platform/erro_windows.hpp"
#include "platform/processo.hpp"
#include "platform/texto_windows.hpp"

namespace orvalis::platform {

core::Resultado<std::string> caminhoExecutavel() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(deWindows(GetLastError(), "GetModuleFileNameW"));
    if (n < buf.size()) return deUtf16(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace orvalis::platform
