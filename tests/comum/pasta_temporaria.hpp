// Test helpers: a temporary folder removed at the end, an environment
// variable set for the life of a scope, whole-file reads.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <random>
#include <system_error>
#endif

namespace orvalis::teste {

// Mode bits mean something only on POSIX systems; Windows keeps a file's
// access in its ACL, and the bits its C library reports say nothing about it.
#ifdef _WIN32
inline constexpr bool kModosPosix = false;
#else
inline constexpr bool kModosPosix = true;
#endif

// The path with the system's separator, as the agent writes paths ("a/b" is
// "a\\b" on Windows).
inline std::string nativo(std::string caminho) {
#ifdef _WIN32
  for (char& c : caminho) {
    if (c == '/') c = '\\';
  }
#endif
  return caminho;
}

class PastaTemporaria {
 public:
#ifdef _WIN32
  // No mkdtemp: a random name, taken only when creating it succeeds.
  PastaTemporaria() {
    std::random_device aleatorio;
    for (int tentativa = 0; tentativa < 100; ++tentativa) {
      const auto nome = "orvalis-teste-" + std::to_string(aleatorio());
      const auto pasta = std::filesystem::temp_directory_path() / nome;
      std::error_code ec;
      if (std::filesystem::create_directory(pasta, ec)) {
        caminho_ = pasta.string();
        return;
      }
    }
    std::abort();
  }
#else
  PastaTemporaria() {
    std::string modelo = (std::filesystem::temp_directory_path() / "orvalis-teste-XXXXXX").string();
    if (::mkdtemp(modelo.data()) == nullptr) std::abort();
    caminho_ = modelo;
  }
#endif
  ~PastaTemporaria() {
    std::error_code ec;
    std::filesystem::remove_all(caminho_, ec);
  }
  PastaTemporaria(const PastaTemporaria&) = delete;
  PastaTemporaria& operator=(const PastaTemporaria&) = delete;

  const std::string& caminho() const { return caminho_; }
  // A path inside, with the system's separator as the agent writes paths.
  std::string operator/(std::string_view nome) const {
    return nativo(caminho_ + "/" + std::string(nome));
  }

 private:
  std::string caminho_;
};

class VariavelDeAmbiente {
 public:
  VariavelDeAmbiente(std::string nome, const std::optional<std::string>& valor)
      : nome_(std::move(nome)) {
    if (const char* v = std::getenv(nome_.c_str())) anterior_ = v;
    definir(valor);
  }
  ~VariavelDeAmbiente() { definir(anterior_); }
  VariavelDeAmbiente(const VariavelDeAmbiente&) = delete;
  VariavelDeAmbiente& operator=(const VariavelDeAmbiente&) = delete;

 private:
  void definir(const std::optional<std::string>& valor) const {
#ifdef _WIN32
    // The C library passes it on to the process's Win32 environment, which the
    // agent reads; an empty value removes the variable there.
    ::_putenv_s(nome_.c_str(), valor ? valor->c_str() : "");
#else
    if (valor) {
      ::setenv(nome_.c_str(), valor->c_str(), 1);
    } else {
      ::unsetenv(nome_.c_str());
    }
#endif
  }

  std::string nome_;
  std::optional<std::string> anterior_;
};

inline std::string lerTudo(const std::string& caminho) {
  std::ifstream f(caminho, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void gravarTudo(const std::string& caminho, std::string_view dados) {
  std::ofstream f(caminho, std::ios::binary | std::ios::trunc);
  f.write(dados.data(), static_cast<std::streamsize>(dados.size()));
}

inline unsigned permissoes(const std::string& caminho) {
  struct stat st {};
  if (::stat(caminho.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace orvalis::teste
