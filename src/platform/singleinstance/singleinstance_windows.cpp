#include <windows.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "core/dono.hpp"
#include "platform/base/erro_windows.hpp"
#include "platform/singleinstance/singleinstance.hpp"
#include "platform/base/texto_windows.hpp"

namespace orvalis::platform::singleinstance {

namespace {

using Handle = core::Dono<std::remove_pointer_t<HANDLE>, CloseHandle>;

class Sistema final : public Api {
 public:
  core::Resultado<Guarda> TomarGuarda(std::string_view nome) override;
  bool EsperarFimDoProcesso(std::uint32_t id, std::chrono::milliseconds limite) override;
};

}  // namespace

core::Resultado<Guarda> Sistema::TomarGuarda(std::string_view nome) {
  const std::string completo = "Local\\" + std::string(nome);
  const std::wstring nomeW = paraUtf16(completo);
  // No security attributes: the handle is not inheritable, so no process the
  // agent starts (the updater's new executable among them) keeps the guard.
  SetLastError(ERROR_SUCCESS);
  const HANDLE h = CreateMutexW(nullptr, FALSE, nomeW.c_str());
  const DWORD codigo = GetLastError();
  if (h == nullptr) return std::unexpected(deWindows(codigo, "CreateMutexW", completo));
  if (codigo == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return Guarda::OutraInstancia;
  }
  // Never closed: the guard is held for the life of the process, and the
  // system releases it when the process ends, however it ends.
  return Guarda::Tomada;
}

bool Sistema::EsperarFimDoProcesso(std::uint32_t id, std::chrono::milliseconds limite) {
  const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, id);
  // An identifier that names no process is refused as an invalid parameter.
  if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  const Handle processo(h);
  // INFINITE is one past the longest finite wait.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(limite.count(), 0, INFINITE - 1);
  return WaitForSingleObject(h, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

Api& DoSistema() {
  static Sistema sistema;
  return sistema;
}

}  // namespace orvalis::platform::singleinstance
