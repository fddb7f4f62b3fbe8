#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "platform/base/arquivos.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/base/pastas.hpp"
#include "platform/processo/processo.hpp"

namespace orvalis::platform::autostart {

namespace {

constexpr std::string_view kArquivo = "OrvalisAssinador.desktop";
constexpr std::string_view kAbrir = "abrir chave de inicialização automática";
constexpr std::string_view kSufixoTemporario = ".tmp";

// ".OrvalisAssinador.desktop.<pid>-<n>.tmp": one name per write.
std::string nomeTemporario(unsigned n) {
  return fmt::format(".{}.{}-{}{}", kArquivo, ::getpid(), n, kSufixoTemporario);
}

// The writer's process id in a temporary file's name, or 0 when the name is
// not one of ours.
pid_t escritorDoTemporario(std::string_view nome) {
  const std::string prefixo = fmt::format(".{}.", kArquivo);
  if (!nome.starts_with(prefixo) || !nome.ends_with(kSufixoTemporario)) return 0;
  nome.remove_prefix(prefixo.size());
  nome.remove_suffix(kSufixoTemporario.size());
  const auto traco = nome.find('-');
  if (traco == std::string_view::npos || traco + 1 == nome.size()) return 0;
  pid_t pid = 0;
  const auto [fim, erro] = std::from_chars(nome.data(), nome.data() + traco, pid);
  if (erro != std::errc() || fim != nome.data() + traco || pid <= 0) return 0;
  const std::string_view n = nome.substr(traco + 1);
  if (n.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return pid;
}

core::Resultado<std::string> pasta() {
  auto base = pastaConfiguracaoXdg();
  if (!base) return std::unexpected(core::envolver(kAbrir, base.error()));
  return juntar(*base, "autostart");
}

std::string_view aparar(std::string_view s) {
  const auto inicio = s.find_first_not_of(" \t");
  if (inicio == std::string_view::npos) return {};
  return s.substr(inicio, s.find_last_not_of(" \t\r") - inicio + 1);
}

// Read the way desktops read it: only the [Desktop Entry] group counts, and
// blanks around "=" are ignored.
bool entradaAtiva(std::string_view texto) {
  bool grupo = false, temExec = false, oculta = false;
  while (!texto.empty()) {
    const auto fim = texto.find('\n');
    const std::string_view linha = aparar(texto.substr(0, fim));
    texto.remove_prefix(fim == std::string_view::npos ? texto.size() : fim + 1);
    if (linha.empty() || linha.front() == '#') continue;
    if (linha.front() == '[') {
      grupo = linha == "[Desktop Entry]";
      continue;
    }
    const auto igual = linha.find('=');
    if (!grupo || igual == std::string_view::npos) continue;
    const std::string_view chave = aparar(linha.substr(0, igual));
    const std::string_view valor = aparar(linha.substr(igual + 1));
    if (chave == "Exec") temExec = !valor.empty();
    if (chave == "Hidden") oculta = valor == "true";
  }
  return temExec && !oculta;
}

class RegistroXdg final : public Api {
 public:
  core::Resultado<void> Habilitar() override;
  core::Resultado<void> Desabilitar() override;
  bool EstaHabilitado() override;
  void LimparRestos() override;
};

}  // namespace

namespace internal {

std::string valorExec(std::string_view executavel) {
  // The argument is quoted with ", `, $ and \ escaped inside the quotes ...
  std::string argumento = "\"";
  for (const char ch : executavel) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') argumento += '\\';
    argumento += ch;
  }
  argumento += '"';
  // ... then the file's string escapes apply on top, and a literal % must not
  // read as a field code.
  std::string valor;
  for (const char ch : argumento) {
    switch (ch) {
      case '\\':
        valor += "\\\\";
        break;
      case '\n':
        valor += "\\n";
        break;
      case '\t':
        valor += "\\t";
        break;
      case '\r':
        valor += "\\r";
        break;
      case '%':
        valor += "%%";
        break;
      default:
        valor += ch;
    }
  }
  return valor;
}

}  // namespace internal

core::Resultado<void> RegistroXdg::Habilitar() {
  auto executavel = caminhoExecutavel();
  if (!executavel) {
    return std::unexpected(core::envolver("localizar caminho do executável", executavel.error()));
  }
  const std::string dir = TRY(pasta());
  if (auto r = criarPastas(dir, 0700); !r)
    return std::unexpected(core::envolver(kAbrir, r.error()));

  const std::string texto = "[Desktop Entry]\nType=Application\nName=Assinador Orvalis\nExec=" +
                            internal::valorExec(*executavel) + "\n";
  // A name of its own per write, so that two writers racing never rename each
  // other's half-written file into place.
  static std::atomic<unsigned> contador{0};
  const std::string temporario = juntar(dir, nomeTemporario(contador++));
  auto r = escreverSincronizado(temporario, texto, 0644);
  if (r) r = substituir(temporario, juntar(dir, kArquivo));
  if (!r) ::unlink(temporario.c_str());
  return r;
}

core::Resultado<void> RegistroXdg::Desabilitar() {
  const std::string arquivo = juntar(TRY(pasta()), kArquivo);
  if (::unlink(arquivo.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(core::envolver("remover entrada de inicialização automática",
                                          core::deErrno(errno, "unlink", arquivo)));
  }
  return {};
}

bool RegistroXdg::EstaHabilitado() {
  auto dir = pasta();
  if (!dir) return false;
  auto texto = lerArquivo(juntar(*dir, kArquivo));
  return texto && entradaAtiva(*texto);
}

void RegistroXdg::LimparRestos() {
  auto dir = pasta();
  if (!dir) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*dir, ec), fim; !ec && it != fim; it.increment(ec)) {
    const pid_t escritor = escritorDoTemporario(it->path().filename().native());
    // Only a writer that is gone: another session's agent may be mid-write.
    if (escritor == 0 || escritor == ::getpid()) continue;
    if (::kill(escritor, 0) == 0 || errno != ESRCH) continue;
    ::unlink(it->path().c_str());
  }
}

Api& DoSistema() {
  static RegistroXdg sistema;
  return sistema;
}

}  // namespace orvalis::platform::autostart
