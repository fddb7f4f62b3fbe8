// Asking the user for a token's PIN where no token middleware does it (Linux):
// the desktop's pinentry program, spoken to over the Assuan protocol. The PIN
// lives only in memory locked against swapping, wiped when released; it never
// goes through a file, the log, or another process's arguments or environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/erro.hpp"

namespace orvalis::platform::pin {

// A PIN in locked memory, wiped when destroyed. Move-only.
class Pin {
 public:
  Pin() = default;
  // Room for `capacidade` bytes, locked and zeroed.
  explicit Pin(std::size_t capacidade);
  Pin(Pin&& outro) noexcept;
  Pin& operator=(Pin&& outro) noexcept;
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  ~Pin();

  // Appends one byte; false when full (the PIN is then too long).
  bool acrescentar(std::uint8_t b);
  std::span<const std::uint8_t> bytes() const { return {dados_, tamanho_}; }
  bool vazio() const { return tamanho_ == 0; }
  // 0 when no memory could be had for it.
  std::size_t capacidade() const { return capacidade_; }

 private:
  void apagar();
  std::uint8_t* dados_ = nullptr;
  std::size_t tamanho_ = 0;
  std::size_t capacidade_ = 0;
};

struct Pedido {
  std::string descricao;  // names the token and the certificate's holder
  std::string erro;       // shown on a retry (after a wrong PIN); empty the first time
};

// How asking failed, as the error's codigo().
enum class Falha : int {
  Cancelado = 1,    // the user closed the prompt
  SemPrograma = 2,  // no pinentry program on PATH
  SemTela = 3,      // no display for it (neither DISPLAY nor WAYLAND_DISPLAY)
  Protocolo = 4,    // the program failed or answered out of protocol
};

// Shows the prompt (title "Assinador Orvalis", prompt "PIN:") and waits for
// the user. The error's message is a Portuguese cause fit for the user.
// Blocks for as long as the user takes; each call starts a program of its
// own, so several threads may ask at once.
core::Resultado<Pin> pedir(const Pedido& pedido);

// The agent is stopping: every prompt open now is closed (its program and
// whatever that started are told to leave) and no other is shown; the calls
// waiting on them, and later ones, fail as cancelled.
void interromper();

namespace internal {
// Prompts are shown again after interromper (for tests, which go on).
void retomar();

// pedir, reading the program's answers into `leitura` (the agent's only copy
// of the escaped PIN), which is wiped on every way out. Lines longer than
// `leitura` are refused.
core::Resultado<Pin> pedirLendoEm(const Pedido& pedido, std::span<std::uint8_t> leitura);
// The exchange alone, as pedirLendoEm holds it once the program runs, over
// `fd`: a connected stream socket whose other end answers as a pinentry.
// `fd` stays the caller's; `leitura` is wiped on every way out.
core::Resultado<Pin> conversarPor(int fd, const Pedido& pedido, std::span<std::uint8_t> leitura);
}  // namespace internal

}  // namespace orvalis::platform::pin
