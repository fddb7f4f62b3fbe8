// libFuzzer target for the PIN prompt's side of the Assuan conversation: the
// input is everything the pinentry program says (its first byte also chooses
// whether the prompt carries a retry message, which adds one command), read
// from the other end of a socket pair as the agent reads a started program.
// Checked beyond not crashing:
// - the reading area is wiped however the exchange ends;
// - a PIN never exceeds its capacity;
// - the outcome does not depend on what the "D" lines carry, beyond their
//   shape: the same answers with every D line's bytes changed (escapes kept
//   valid, lengths kept) give the same error text and code, or a PIN of the
//   same length, so no error can show a byte of the PIN;
// - an error names one of the documented kinds and holds no control bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/certstore/pkcs11/pinentry.hpp"

namespace {

using namespace orvalis;
namespace pin = platform::pin;

void exigir(bool condicao, const char* o_que) {
  if (condicao) return;
  std::fprintf(stderr, "propriedade violada: %s\n", o_que);
  std::abort();
}

struct Resultado {
  bool ok = false;
  std::size_t tamanhoPin = 0;
  std::string mensagem;
  int codigo = 0;
};

// The exchange, with `fala` already waiting in the socket and its end closed.
Resultado conversar(std::string_view fala, bool comErro) {
  int par[2];
  exigir(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par) == 0, "socketpair");
  // All of it is written before the agent's side reads: the buffer must hold it.
  const int buffer = 1 << 20;
  (void)::setsockopt(par[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  (void)::setsockopt(par[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  for (std::size_t feito = 0; feito < fala.size();) {
    const ssize_t n = ::send(par[1], fala.data() + feito, fala.size() - feito, MSG_NOSIGNAL);
    exigir(n > 0, "escrever a fala do programa");
    feito += static_cast<std::size_t>(n);
  }
  ::shutdown(par[1], SHUT_WR);

  std::array<std::uint8_t, 4096> leitura;
  leitura.fill(0xAA);
  const pin::Pedido pedido{"Digite o PIN do token \"Teste\" para usar o certificado de FULANO.",
                           comErro ? "PIN incorreto" : ""};
  auto r = pin::internal::conversarPor(par[0], pedido, leitura);
  ::close(par[0]);
  ::close(par[1]);

  exigir(std::all_of(leitura.begin(), leitura.end(), [](std::uint8_t b) { return b == 0; }),
         "área de leitura não apagada");
  Resultado saida;
  if (r) {
    exigir(r->bytes().size() <= r->capacidade(), "PIN além da capacidade");
    saida.ok = true;
    saida.tamanhoPin = r->bytes().size();
    return saida;
  }
  saida.mensagem = r.error().mensagem();
  saida.codigo = r.error().codigo();
  exigir(saida.codigo >= static_cast<int>(pin::Falha::Cancelado) &&
             saida.codigo <= static_cast<int>(pin::Falha::Protocolo),
         "falha de tipo não documentado");
  for (const char c : saida.mensagem) {
    const auto b = static_cast<unsigned char>(c);
    exigir(b >= 0x20 && b != 0x7F, "byte de controle na mensagem de erro");
  }
  return saida;
}

// Another byte of the same kind for a D line: a hex digit stays one, '%'
// stays, anything else becomes another plain byte.
char trocar(char c) {
  if (c >= '0' && c <= '9') return c == '9' ? '0' : static_cast<char>(c + 1);
  if (c >= 'a' && c <= 'f') return c == 'f' ? 'a' : static_cast<char>(c + 1);
  if (c >= 'A' && c <= 'F') return c == 'F' ? 'A' : static_cast<char>(c + 1);
  if (c == '%' || c == '\n') return c;
  return c == 'x' ? 'y' : 'x';
}

// The same answers with every D line's data changed by `trocar`; nullopt when
// there is no D line.
std::optional<std::string> semOsDados(std::string_view fala) {
  std::string outra(fala);
  bool mudou = false;
  for (std::size_t inicio = 0; inicio < outra.size();) {
    std::size_t fim = outra.find('\n', inicio);
    if (fim == std::string::npos) fim = outra.size();
    if (std::string_view(outra).substr(inicio, fim - inicio).starts_with("D ")) {
      for (std::size_t i = inicio + 2; i < fim; ++i) outra[i] = trocar(outra[i]);
      mudou = true;
    }
    inicio = fim + 1;
  }
  if (!mudou) return std::nullopt;
  return outra;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  if (tamanho == 0) return 0;
  const bool comErro = (dados[0] & 1) != 0;
  const std::string_view fala(reinterpret_cast<const char*>(dados + 1), tamanho - 1);
  const Resultado a = conversar(fala, comErro);
  if (const auto outra = semOsDados(fala)) {
    const Resultado b = conversar(*outra, comErro);
    exigir(a.ok == b.ok, "o conteúdo das linhas D mudou o desfecho");
    exigir(a.tamanhoPin == b.tamanhoPin, "o conteúdo das linhas D mudou o tamanho do PIN");
    exigir(a.mensagem == b.mensagem && a.codigo == b.codigo,
           "a mensagem de erro depende do conteúdo das linhas D");
  }
  return 0;
}
