// The agent log: "agente.log" in the logs folder, rotated by size, with up to
// three older generations (".1" newest, ".3" oldest).
//
// Callers never wait for the disk: Info/Warn/Error format the line in the
// caller's thread and hand it to a bounded queue (500 lines; a line that finds
// it full is dropped); one consumer thread, the only writer of the file,
// appends the lines in order. The queue is one block of text that the
// consumer swaps for its own, so a line costs its caller no allocation. Before Iniciar, lines go to
// standard error prefixed with "YYYY/MM/DD HH:MM:SS ". After Fechar, lines are dropped. Every
// message is one line: its control characters are written escaped (core::escaparControles), so no
// text can end a line or forge the next. Everything here is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/erro.hpp"
#include "platform/base/arquivos.hpp"

namespace orvalis::logger {

inline constexpr std::uint64_t kLimiteRotacao = 5'242'880;  // rotate when strictly above
inline constexpr std::size_t kCapacidadeFila = 500;
inline constexpr int kGeracoes = 3;
// How long the consumer keeps looking for new lines before it sleeps.
inline constexpr std::chrono::milliseconds kEsperaAtiva{2};

struct Opcoes {
  // Where lines go before Iniciar (already prefixed and ending in a line
  // feed); standard error when empty.
  std::function<void(std::string_view)> saidaPreInicio;
  // Runs on the consumer thread each time before it takes lines off the queue.
  std::function<void()> antesDeRetirar;
};

// One log. The agent has one for the whole process (the free functions
// below); tests make their own.
class Registro {
 public:
  explicit Registro(Opcoes opcoes = {});
  ~Registro();  // stops the consumer once the lines already queued are written
  Registro(const Registro&) = delete;
  Registro& operator=(const Registro&) = delete;

  // Opens "agente.log" in `pasta` and starts the consumer. Only the first
  // successful call does anything; a failure leaves the log unstarted.
  core::Resultado<void> Iniciar(const std::string& pasta);

  // Builds the line "YYYY-MM-DD HH:MM:SS.mmm [NIVEL] mensagem\n", control
  // characters in `nivel` and `mensagem` escaped, and hands it over.
  void escrever(std::string_view nivel, std::string_view mensagem);

  // Waits until every line handed over before the call is written, then closes the file.
  void Fechar();

  // The message is formatted on the caller's stack (while it fits), not in a
  // string of its own: escrever copies it into the line.
  template <typename... A>
  void formatar(std::string_view nivel, fmt::format_string<A...> f, A&&... a) {
    fmt::memory_buffer mensagem;
    fmt::format_to(std::back_inserter(mensagem), f, std::forward<A>(a)...);
    escrever(nivel, std::string_view(mensagem.data(), mensagem.size()));
  }

  template <typename... A>
  void Info(fmt::format_string<A...> f, A&&... a) {
    formatar("INFO", f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warn(fmt::format_string<A...> f, A&&... a) {
    formatar("WARN", f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Error(fmt::format_string<A...> f, A&&... a) {
    formatar("ERROR", f, std::forward<A>(a)...);
  }

 private:
  // Lines queued, one after the other, and the length of each.
  struct Lote {
    std::string texto;
    std::vector<std::uint32_t> tamanhos;
  };

  void consumir(std::stop_token parar);
  void gravar(const Lote& lote);         // caller holds mu_
  void rotacionar();                     // caller holds mu_
  core::Resultado<void> abrirArquivo();  // caller holds mu_
  void preInicio(std::string_view nivel, std::string_view mensagem);

  const Opcoes opcoes_;

  // The log lock.
  std::mutex mu_;
  bool iniciado_ = false;                          // guarded by mu_
  std::string caminho_;                            // guarded by mu_; "<pasta>/agente.log"
  std::optional<platform::ArquivoAnexo> arquivo_;  // guarded by mu_
  // Mirrors iniciado_ so callers never contend with the consumer's writes.
  std::atomic<bool> iniciadoRapido_{false};

  // The queue's own lock, held only for a push or a swap.
  std::mutex filaMu_;
  std::condition_variable_any temLinhas_;
  std::condition_variable gravadas_;
  Lote fila_;                        // guarded by filaMu_
  std::uint64_t aceitas_ = 0;        // guarded by filaMu_; lines ever queued
  bool consumidorDormindo_ = false;  // guarded by filaMu_; the consumer waits for a signal
  std::uint64_t processadas_ = 0;    // guarded by filaMu_; lines the consumer is done with

  std::jthread consumidor_;
};

// The process-wide log.
Registro& Global();

inline core::Resultado<void> Iniciar(const std::string& pasta) { return Global().Iniciar(pasta); }
inline void Fechar() { Global().Fechar(); }

template <typename... A>
void Info(fmt::format_string<A...> f, A&&... a) {
  Global().formatar("INFO", f, std::forward<A>(a)...);
}
template <typename... A>
void Warn(fmt::format_string<A...> f, A&&... a) {
  Global().formatar("WARN", f, std::forward<A>(a)...);
}
template <typename... A>
void Error(fmt::format_string<A...> f, A&&... a) {
  Global().formatar("ERROR", f, std::forward<A>(a)...);
}

}  // namespace orvalis::logger
