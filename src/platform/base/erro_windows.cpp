#include "platform/base/erro_windows.hpp"

#include "platform/base/texto_windows.hpp"

namespace orvalis::platform {

core::Erro deWindows(DWORD codigo, std::string_view operacao, std::string_view caminho) {
  wchar_t* texto = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, codigo, 0, reinterpret_cast<wchar_t*>(&texto), 0, nullptr);
  std::string motivo;
  if (n > 0 && texto != nullptr) {
    motivo = deUtf16(std::wstring_view(texto, n));
    while (!motivo.empty() && (motivo.back() == '\n' || motivo.back() == '\r')) motivo.pop_back();
  } else {
    motivo = fmt::format("erro 0x{:X}", static_cast<unsigned long>(codigo));
  }
  if (texto != nullptr) LocalFree(texto);
  const auto tipo = (codigo == ERROR_FILE_NOT_FOUND || codigo == ERROR_PATH_NOT_FOUND)
                        ? core::TipoErro::NaoEncontrado
                        : core::TipoErro::Geral;
  const std::string msg = caminho.empty() ? fmt::format("{}: {}", operacao, motivo)
                                          : fmt::format("{} {}: {}", operacao, caminho, motivo);
  return core::Erro(msg, tipo, static_cast<int>(codigo));
}

}  // namespace orvalis::platform
