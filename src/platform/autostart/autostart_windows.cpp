#include <windows.h>

#include <type_traits>
#include <vector>

#include "core/dono.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/base/erro_windows.hpp"
#include "platform/processo/processo.hpp"
#include "platform/base/texto_windows.hpp"

namespace orvalis::platform::autostart {

namespace {

constexpr wchar_t kChave[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValor[] = L"OrvalisAssinador";
constexpr std::string_view kAbrir = "abrir chave de inicialização automática";

using Chave = core::Dono<std::remove_pointer_t<HKEY>, RegCloseKey>;

class RegistroRun final : public Api {
 public:
  core::Resultado<void> Habilitar() override;
  core::Resultado<void> Desabilitar() override;
  bool EstaHabilitado() override;
  void LimparRestos() override;
};

}  // namespace

core::Resultado<void> RegistroRun::Habilitar() {
  auto executavel = caminhoExecutavel();
  if (!executavel) {
    return std::unexpected(core::envolver("localizar caminho do executável", executavel.error()));
  }
  HKEY h = nullptr;
  LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, kChave, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, &h, nullptr);
  if (s != ERROR_SUCCESS) {
    return std::unexpected(
        core::envolver(kAbrir, deWindows(static_cast<DWORD>(s), "RegCreateKeyExW")));
  }
  const Chave chave(h);
  // Quoted, so that Windows starts the right file when the path holds spaces.
  const std::wstring dados = paraUtf16(fmt::format("\"{}\"", *executavel));
  s = RegSetValueExW(h, kValor, 0, REG_SZ, reinterpret_cast<const BYTE*>(dados.c_str()),
                     static_cast<DWORD>((dados.size() + 1) * sizeof(wchar_t)));
  if (s != ERROR_SUCCESS)
    return std::unexpected(deWindows(static_cast<DWORD>(s), "RegSetValueExW"));
  return {};
}

core::Resultado<void> RegistroRun::Desabilitar() {
  HKEY h = nullptr;
  LSTATUS s = RegOpenKeyExW(HKEY_CURRENT_USER, kChave, 0, KEY_SET_VALUE, &h);
  if (s == ERROR_FILE_NOT_FOUND) return {};
  if (s != ERROR_SUCCESS) {
    return std::unexpected(
        core::envolver(kAbrir, deWindows(static_cast<DWORD>(s), "RegOpenKeyExW")));
  }
  const Chave chave(h);
  s = RegDeleteValueW(h, kValor);
  if (s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND) return {};
  return std::unexpected(core::envolver("remover entrada de inicialização automática",
                                        deWindows(static_cast<DWORD>(s), "RegDeleteValueW")));
}

bool RegistroRun::EstaHabilitado() {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kChave, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
    return false;
  }
  const Chave chave(h);
  DWORD tipo = 0, tamanho = 0;
  LSTATUS s = RegQueryValueExW(h, kValor, nullptr, &tipo, nullptr, &tamanho);
  // The value may grow between the size query and the read.
  while (s == ERROR_SUCCESS || s == ERROR_MORE_DATA) {
    if (tipo != REG_SZ && tipo != REG_EXPAND_SZ) return false;
    // One more character than asked for, in case the stored text lacks its terminator.
    std::vector<wchar_t> texto(tamanho / sizeof(wchar_t) + 1, L'\0');
    DWORD lidos = tamanho;
    s = RegQueryValueExW(h, kValor, nullptr, &tipo, reinterpret_cast<BYTE*>(texto.data()), &lidos);
    if (s == ERROR_MORE_DATA) {
      tamanho = lidos;
      continue;
    }
    if (s != ERROR_SUCCESS || (tipo != REG_SZ && tipo != REG_EXPAND_SZ)) return false;
    return lidos >= sizeof(wchar_t) && texto[0] != L'\0';
  }
  return false;
}

void RegistroRun::LimparRestos() {}

Api& DoSistema() {
  static RegistroRun sistema;
  return sistema;
}

}  // namespace orvalis::platform::autostart
