// Stands in for rundll32.exe and explorer.exe in the Windows desktop test:
// writes "argv.txt" in the working folder with its command line as it came,
// or "plantado.txt" when it runs from outside the Windows folder (a planted
// copy the agent must never start),
// a line break, then the program's name (without a folder) and each argument
// as CommandLineToArgvW reads them, each followed by "|", and ends.
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <string>

int main() {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (argv == nullptr) return 1;
  std::wstring linha = GetCommandLineW();
  linha += L'\n';
  for (int i = 0; i < n; ++i) {
    std::wstring_view a = argv[i];
    if (i == 0 && a.find_last_of(L"\\/") != std::wstring_view::npos) {
      a.remove_prefix(a.find_last_of(L"\\/") + 1);
    }
    linha.append(a).push_back(L'|');
  }
  const int tamanho = WideCharToMultiByte(CP_UTF8, 0, linha.data(), static_cast<int>(linha.size()),
                                          nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(tamanho), '\0');
  WideCharToMultiByte(CP_UTF8, 0, linha.data(), static_cast<int>(linha.size()), utf8.data(),
                      tamanho, nullptr, nullptr);
  wchar_t proprio[MAX_PATH] = {};
  wchar_t windows[MAX_PATH] = {};
  const DWORD tamanhoProprio = GetModuleFileNameW(nullptr, proprio, MAX_PATH);
  const UINT w = GetWindowsDirectoryW(windows, MAX_PATH);
  const bool doSistema = w > 0 && tamanhoProprio > w &&
                         CompareStringOrdinal(proprio, static_cast<int>(w), windows,
                                              static_cast<int>(w), TRUE) == CSTR_EQUAL;
  const wchar_t* destino = doSistema ? L"argv.txt" : L"plantado.txt";
  // Written aside and renamed, so the test never reads half a file.
  const HANDLE f = CreateFileW(L"argv.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD escritos = 0;
  WriteFile(f, utf8.data(), static_cast<DWORD>(utf8.size()), &escritos, nullptr);
  CloseHandle(f);
  return MoveFileExW(L"argv.tmp", destino, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
