#include <windows.h>

#include <vector>

#include "platform/base/arquivos.hpp"
#include "platform/base/erro_windows.hpp"
#include "platform/base/texto_windows.hpp"

namespace orvalis::platform {

namespace {

bool separador(char c) { return c == '\\' || c == '/'; }

std::unexpected<core::Erro> ultimoErro(const char* operacao, std::string_view caminho) {
  return std::unexpected(deWindows(GetLastError(), operacao, caminho));
}

// Closes the handle when it goes out of scope.
struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// A new file at `caminho`, never one reached through what was there: a stale
// file or a link planted in its place is deleted itself (DeleteFileW removes a
// symbolic link, not its target), then CREATE_NEW refuses anything that
// appears in between, and FILE_FLAG_OPEN_REPARSE_POINT keeps even that
// refusal from following a reparse point. The delete's failure is reported as
// the open's.
core::Resultado<HANDLE> criarNovo(const std::string& caminho, DWORD acesso, DWORD partilha) {
  const std::wstring w = paraUtf16(caminho);
  if (!DeleteFileW(w.c_str())) {
    const DWORD codigo = GetLastError();
    if (codigo != ERROR_FILE_NOT_FOUND) return std::unexpected(deWindows(codigo, "open", caminho));
  }
  HANDLE h = CreateFileW(w.c_str(), acesso, partilha, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ultimoErro("open", caminho);
  return h;
}

}  // namespace

std::string juntar(std::string_view base, std::string_view nome) {
  std::string s(base);
  while (s.size() > 3 && separador(s.back())) s.pop_back();
  if (!s.empty() && !separador(s.back())) s.push_back('\\');
  s.append(nome);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// Folders inherit the user profile's access rules: the roaming folder is
// already private to its owner, so the POSIX bits have no equivalent to set.
core::Resultado<void> criarPastas(const std::string& caminho, unsigned) {
  const std::wstring w = paraUtf16(caminho);
  const DWORD atributos = GetFileAttributesW(w.c_str());
  if (atributos != INVALID_FILE_ATTRIBUTES) {
    if (atributos & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(deWindows(ERROR_DIRECTORY, "mkdir", caminho));
  }
  std::string pai = caminho;
  while (!pai.empty() && separador(pai.back())) pai.pop_back();
  const auto corte = pai.find_last_of("\\/");
  if (corte != std::string::npos && corte > 2) TRY(criarPastas(pai.substr(0, corte), 0));
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return ultimoErro("mkdir", caminho);
  }
  return {};
}

core::Resultado<std::string> lerArquivo(const std::string& caminho) {
  Handle f{CreateFileW(paraUtf16(caminho).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return ultimoErro("open", caminho);
  std::string dados;
  std::vector<char> buf(16384);
  for (;;) {
    DWORD lidos = 0;
    if (!ReadFile(f.h, buf.data(), static_cast<DWORD>(buf.size()), &lidos, nullptr)) {
      return ultimoErro("read", caminho);
    }
    if (lidos == 0) break;
    dados.append(buf.data(), lidos);
  }
  return dados;
}

core::Resultado<void> escreverSincronizado(const std::string& caminho, std::string_view dados,
                                           unsigned) {
  Handle f{TRY(criarNovo(caminho, GENERIC_WRITE, 0))};
  std::size_t feito = 0;
  while (feito < dados.size()) {
    DWORD escritos = 0;
    const DWORD parte = static_cast<DWORD>(std::min<std::size_t>(dados.size() - feito, 1 << 20));
    if (!WriteFile(f.h, dados.data() + feito, parte, &escritos, nullptr)) {
      return ultimoErro("write", caminho);
    }
    feito += escritos;
  }
  if (!FlushFileBuffers(f.h)) return ultimoErro("sync", caminho);
  return {};
}

core::Resultado<void> substituir(const std::string& de, const std::string& para) {
  if (!MoveFileExW(paraUtf16(de).c_str(), paraUtf16(para).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return ultimoErro("rename", de + " " + para);
  }
  return {};
}

core::Resultado<void> remover(const std::string& caminho) {
  if (!DeleteFileW(paraUtf16(caminho).c_str())) return ultimoErro("remove", caminho);
  return {};
}

core::Resultado<void> consultar(const std::string& caminho) {
  WIN32_FILE_ATTRIBUTE_DATA dados{};
  if (!GetFileAttributesExW(paraUtf16(caminho).c_str(), GetFileExInfoStandard, &dados)) {
    return ultimoErro("stat", caminho);
  }
  return {};
}

// Windows keeps no POSIX bits: a new file takes its folder's access rules.
// GENERIC_WRITE, not only FILE_APPEND_DATA, so that FlushFileBuffers is allowed;
// the file is new, so writes still land at its end.
core::Resultado<ArquivoAnexo> ArquivoAnexo::recriar(const std::string& caminho, unsigned) {
  HANDLE h = TRY(criarNovo(caminho, GENERIC_WRITE, FILE_SHARE_READ));
  return ArquivoAnexo(reinterpret_cast<std::intptr_t>(h));
}

core::Resultado<ArquivoAnexo> ArquivoAnexo::abrir(const std::string& caminho, unsigned) {
  HANDLE h = CreateFileW(paraUtf16(caminho).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ultimoErro("open", caminho);
  return ArquivoAnexo(reinterpret_cast<std::intptr_t>(h));
}

ArquivoAnexo::ArquivoAnexo(ArquivoAnexo&& o) noexcept : h_(o.h_) { o.h_ = -1; }

ArquivoAnexo& ArquivoAnexo::operator=(ArquivoAnexo&& o) noexcept {
  if (this != &o) {
    if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

ArquivoAnexo::~ArquivoAnexo() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
}

core::Resultado<std::uint64_t> ArquivoAnexo::tamanho() const {
  LARGE_INTEGER t{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(h_), &t)) return ultimoErro("stat", "");
  return static_cast<std::uint64_t>(t.QuadPart);
}

core::Resultado<void> ArquivoAnexo::escrever(std::string_view dados) {
  DWORD escritos = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(h_), dados.data(), static_cast<DWORD>(dados.size()),
                 &escritos, nullptr)) {
    return ultimoErro("write", "");
  }
  if (escritos != dados.size()) return core::falha("write: short write");
  return {};
}

core::Resultado<void> ArquivoAnexo::sincronizar() {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(h_))) return ultimoErro("sync", "");
  return {};
}

}  // namespace orvalis::platform
