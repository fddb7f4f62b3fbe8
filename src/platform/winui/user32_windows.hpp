// user32.dll procedures bound on their first call instead of by import, so
// that merely loading the agent makes no user32 call for them.
#pragma once

#include <windows.h>

namespace orvalis::platform::user32 {

// user32.dll, loaded once; null when it cannot be loaded (no desktop). It is a
// known DLL, so the system copy is the one loaded whatever the search path.
inline HMODULE biblioteca() {
  static const HMODULE modulo = LoadLibraryW(L"user32.dll");
  return modulo;
}

// The procedure `nome` as the function pointer type F, or null.
template <typename F>
F procedimento(const char* nome) {
  const HMODULE modulo = biblioteca();
  if (modulo == nullptr) return nullptr;
  // Through void(*)(), the generic function pointer type: GetProcAddress's
  // result carries no signature.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(modulo, nome)));
}

}  // namespace orvalis::platform::user32
