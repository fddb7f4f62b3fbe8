// What a listener shares with its connections: the registry of open
// connections, the accept loops' state, and a body's share of the budget.
#pragma once

#include <atomic>
#include <limits>

#include "http/contextos_io.hpp"
#include "http/http_mensagem.hpp"
#include "http/opcoes_servidor.hpp"
#include "logger/logger.hpp"
#include "platform/base/memoria.hpp"

namespace orvalis::http::internal {

// What Encerrar and the registry need from a connection, whatever its stream
// type. Both calls are thread-safe: they post to the connection's context.
class ConexaoBase {
 public:
  static constexpr Relogio::rep kOcupada = std::numeric_limits<Relogio::rep>::max();

  virtual ~ConexaoBase() = default;
  // Closes the connection if it is waiting for a request's first byte.
  virtual void fecharSeOcioso() = 0;
  virtual void fechar() = 0;

  // Since when (the steady clock's count) the connection has waited for a
  // request's first byte, its TLS handshake included; kOcupada while a
  // request is read or served. Written on the connection's thread, read by
  // the registry when the listener is full.
  std::atomic<Relogio::rep> ociosaDesde{kOcupada};
};

// A recurring warning written at most once every 10 s, so that nobody can
// push the log's history out by repeating its cause; the occurrences held
// back are counted for the next line. Its owner's lock or thread guards it.
class Espacamento {
 public:
  // The count held back since the last line, when a line may be written now.
  std::optional<std::size_t> permitir() {
    const auto agora = Relogio::now();
    if (ultimo_ != Relogio::time_point{} && agora - ultimo_ < std::chrono::seconds(10)) {
      ++retidos_;
      return std::nullopt;
    }
    ultimo_ = agora;
    return std::exchange(retidos_, 0);
  }

 private:
  Relogio::time_point ultimo_{};
  std::size_t retidos_ = 0;
};

// A listener's state, shared by ServidorHTTP and each of its connections: it
// lives as long as the last of them.
struct EstadoServidor {
  EstadoServidor(ContextosIO& g, OpcoesServidor o)
      : grupo(g),
        opcoes(std::move(o)),
        executorAceitador(g.primeiro().get_executor()),
        pausaAceitar(executorAceitador),
        pausaAceitar6(executorAceitador) {}

  // Strong references to the connections still alive. Caller holds mu.
  std::vector<std::shared_ptr<ConexaoBase>> vivas() const {
    std::vector<std::shared_ptr<ConexaoBase>> lista;
    lista.reserve(conexoes.size());
    for (const auto& [_, fraca] : conexoes) {
      if (auto c = fraca.lock()) lista.push_back(std::move(c));
    }
    return lista;
  }

  // When the listener is full, the connection that has waited longest for a
  // request gives its place to the new one: otherwise any local program could
  // lock every new client out for free, with idle keep-alive connections or
  // ones that never send a byte, until they time out. Only when every
  // connection is busy is the new one refused.
  bool registrar(const std::shared_ptr<ConexaoBase>& c) {
    std::shared_ptr<ConexaoBase> cedeu;
    // Let go only once the lock is: one of them may be the last reference to
    // a connection that ended meanwhile, whose destructor takes the lock.
    std::vector<std::shared_ptr<ConexaoBase>> vistas;
    {
      std::lock_guard trava(mu);
      if (encerrando) return false;
      if (conexoes.size() >= opcoes.limites.maxConexoes) {
        cedeu = tirarMaisOciosa(vistas);
        if (!cedeu) {
          // One line per burst, not one per connection refused.
          if (avisoLotado.permitir()) {
            logger::Warn(
                "http: limite de {} conexões simultâneas atingido; novas conexões recusadas",
                opcoes.limites.maxConexoes);
          }
          return false;
        }
      }
      conexoes.emplace(c.get(), c);
    }
    if (cedeu) cedeu->fechar();
    return true;
  }

  // Takes the longest-waiting idle connection out of the registry; null when
  // none has waited ociosaParaCeder yet. Caller holds mu, and lets go of
  // `vistas`, the references taken to look at each, after releasing it.
  std::shared_ptr<ConexaoBase> tirarMaisOciosa(std::vector<std::shared_ptr<ConexaoBase>>& vistas) {
    std::shared_ptr<ConexaoBase> escolhida;
    // Only those idle since before this instant may give way.
    Relogio::rep desde =
        (Relogio::now() - opcoes.limites.ociosaParaCeder).time_since_epoch().count() + 1;
    vistas.reserve(conexoes.size());
    for (const auto& [_, fraca] : conexoes) {
      auto c = fraca.lock();
      if (!c) continue;
      const Relogio::rep d = c->ociosaDesde.load(std::memory_order_relaxed);
      if (d < desde) {
        desde = d;
        escolhida = c;
      }
      vistas.push_back(std::move(c));
    }
    // Out of the count at once: it is closing, and must not be chosen again.
    if (escolhida) conexoes.erase(escolhida.get());
    return escolhida;
  }

  void esquecer(const ConexaoBase* c) {
    {
      std::lock_guard trava(mu);
      if (conexoes.erase(c) == 0) return;
    }
    mudou.notify_all();
  }

  // Connections go to each context of the group in turn.
  ContextosIO& grupo;
  const OpcoesServidor opcoes;
  // The accept loop, the acceptor and its back-off timer live on this
  // executor (one thread's context).
  const asio::any_io_executor executorAceitador;
  std::optional<tcp::acceptor> aceitador;
  asio::steady_timer pausaAceitar;
  // The same port on [::1], so that no other program can answer for "localhost".
  std::optional<tcp::acceptor> aceitador6;
  asio::steady_timer pausaAceitar6;
  // Read without the lock on the connections' hot paths; written under mu.
  std::atomic<bool> encerrando{false};

  std::mutex mu;
  std::condition_variable mudou;                   // connections gone, accept loop ended
  bool usado = false;                              // guarded by mu; Servir was called
  bool aceitando = false;                          // guarded by mu; the accept loop runs
  bool aceitando6 = false;                         // guarded by mu; the [::1] loop runs
  std::optional<core::Resultado<void>> fimServir;  // guarded by mu
  Espacamento avisoLotado;                         // guarded by mu
  Espacamento avisoPar;                            // guarded by mu

  // A refused peer gets a line, but another user must not be able to push
  // the log's history out with refusals: one line per burst, with the count
  // of those left unwritten since the last one.
  template <typename... A>
  void avisarRecusa(fmt::format_string<A...> formato, A&&... args) {
    std::optional<std::size_t> omitidas;
    {
      std::lock_guard trava(mu);
      omitidas = avisoPar.permitir();
    }
    if (!omitidas) return;
    std::string linha = fmt::format(formato, std::forward<A>(args)...);
    if (*omitidas > 0) linha += fmt::format(" (e mais {} recusadas antes desta)", *omitidas);
    logger::Warn("{}", linha);
  }
  // guarded by mu; weak so that a connection's life is its coroutine's alone
  std::unordered_map<const ConexaoBase*, std::weak_ptr<ConexaoBase>> conexoes;

  // What large requests grew goes back to the allocator as each ends, but the
  // heap keeps the pages: a flood of them, once over, would leave the process
  // that large for good. The pages go back to the system a second after the
  // first such end, once for a whole burst.
  void devolverMemoriaEmBreve() {
    if (devolucaoMarcada->exchange(true)) return;
    // Only whoever set the flag touches the timer, and only until the wait is posted.
    devolucao.expires_after(std::chrono::seconds(1));
    devolucao.async_wait([marcada = devolucaoMarcada](const boost::system::error_code& ec) {
      marcada->store(false);
      if (!ec) platform::DevolverMemoriaLiberada();
    });
  }
  asio::steady_timer devolucao{executorAceitador};
  // Shared with the pending wait, which may complete after this state is gone.
  const std::shared_ptr<std::atomic<bool>> devolucaoMarcada =
      std::make_shared<std::atomic<bool>>(false);
};

}  // namespace orvalis::http::internal
