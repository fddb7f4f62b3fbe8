// Files and folders, with the permission bits the agent's data needs.
// Errors name the operation and the path ("open /x/config.json: permission denied").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/erro.hpp"

namespace orvalis::platform {

// Creates the folder and any missing parents with `modo` (POSIX bits; ignored
// where the system has none). An existing folder is left as it is.
core::Resultado<void> criarPastas(const std::string& caminho, unsigned modo);

// The whole file. A missing file fails with TipoErro::NaoEncontrado.
core::Resultado<std::string> lerArquivo(const std::string& caminho);

// Writes `dados` to a new file at the path with exactly `modo` and forces
// them to the disk before returning. What was at the path goes first and is
// never followed: a symbolic link there is replaced, its target untouched.
core::Resultado<void> escreverSincronizado(const std::string& caminho, std::string_view dados,
                                           unsigned modo);

// Renames `de` over `para`, replacing it atomically, and makes the change durable.
core::Resultado<void> substituir(const std::string& de, const std::string& para);

// Deletes the file: "remove caminho: motivo" when it cannot.
core::Resultado<void> remover(const std::string& caminho);

// Asks the file system about the path, without following a final symbolic
// link; the query's error when it has nothing to say ("stat caminho: motivo").
core::Resultado<void> consultar(const std::string& caminho);

// `base` joined with `nome`, lexically cleaned.
std::string juntar(std::string_view base, std::string_view nome);

// A file opened for appending, created with `modo` if missing. Owns the
// handle; not thread-safe (the agent log has a single writer).
class ArquivoAnexo {
 public:
  static core::Resultado<ArquivoAnexo> abrir(const std::string& caminho, unsigned modo);
  // A new file in place of whatever was at the path, with exactly `modo`; a
  // symbolic link there is replaced, never followed.
  static core::Resultado<ArquivoAnexo> recriar(const std::string& caminho, unsigned modo);
  ArquivoAnexo(ArquivoAnexo&& o) noexcept;
  ArquivoAnexo& operator=(ArquivoAnexo&& o) noexcept;
  ArquivoAnexo(const ArquivoAnexo&) = delete;
  ArquivoAnexo& operator=(const ArquivoAnexo&) = delete;
  ~ArquivoAnexo();

  // The file's current size as the file system reports it.
  core::Resultado<std::uint64_t> tamanho() const;
  // Appends in a single call.
  core::Resultado<void> escrever(std::string_view dados);
  // Forces what was written to the disk.
  core::Resultado<void> sincronizar();

 private:
  explicit ArquivoAnexo(std::intptr_t h) : h_(h) {}
  std::intptr_t h_ = -1;  // file descriptor or HANDLE
};

}  // namespace orvalis::platform
