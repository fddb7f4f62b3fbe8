#include "platform/configwindow/protocolo_navegador_linux.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace orvalis::platform::configwindow::internal {

namespace {

constexpr std::string_view kIcone = "icone ";  // followed by the size in bytes

}  // namespace

bool escreverTudo(int fd, std::string_view dados) {
  while (!dados.empty()) {
    const ssize_t n = ::send(fd, dados.data(), dados.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    dados.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool lerTudo(int fd, char* destino, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, destino, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    destino += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<std::string> lerLinha(int fd, std::size_t maximo) {
  std::string linha;
  char c;
  while (linha.size() <= maximo) {
    if (!lerTudo(fd, &c, 1)) return std::nullopt;
    if (c == '\n') return linha;
    linha.push_back(c);
  }
  return std::nullopt;
}

bool escreverLinha(int fd, std::string_view linha) {
  std::string mensagem(linha);
  mensagem.push_back('\n');
  return escreverTudo(fd, mensagem);
}

std::string mensagemIcone(std::string_view icone) {
  std::string m = std::string(kIcone) + std::to_string(icone.size()) + "\n";
  m.append(icone);
  return m;
}

std::optional<std::string> lerIcone(int fd) {
  const auto cabecalho = lerLinha(fd);
  std::size_t n = 0;
  if (!cabecalho || !cabecalho->starts_with(kIcone) ||
      std::from_chars(cabecalho->data() + kIcone.size(), cabecalho->data() + cabecalho->size(), n)
              .ec != std::errc() ||
      n > kIconeMaximo) {
    return std::nullopt;
  }
  std::string icone(n, '\0');
  if (!lerTudo(fd, icone.data(), n)) return std::nullopt;
  return icone;
}

}  // namespace orvalis::platform::configwindow::internal
