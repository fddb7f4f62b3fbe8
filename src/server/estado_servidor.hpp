// What a listener shares with its connections: the registry of open
// connections, the accept loops' state, and a body's share of the budget.
#pragma once

#include "server/http_mensagem.hpp"
#include "server/servidor_http.hpp"

namespace orvalis::server {

namespace internal {

// What Encerrar needs from a connection, whatever its stream type. Both calls
// are thread-safe: they post to the connection's context.
class ConexaoBase {
 public:
  virtual ~ConexaoBase() = default;
  // Closes the connection if it is waiting for a request's first byte.
  virtual void fecharSeOcioso() = 0;
  virtual void fechar() = 0;
};

// A body's share of the budget, given back when the request ends.
class Reserva {
 public:
  Reserva() = default;
  Reserva(std::shared_ptr<OrcamentoCorpos> o, std::size_t n) : orcamento_(std::move(o)), n_(n) {}
  Reserva(Reserva&& r) noexcept : orcamento_(std::move(r.orcamento_)), n_(std::exchange(r.n_, 0)) {}
  Reserva& operator=(Reserva&& r) noexcept {
    if (this != &r) {
      soltar();
      orcamento_ = std::move(r.orcamento_);
      n_ = std::exchange(r.n_, 0);
    }
    return *this;
  }
  ~Reserva() { soltar(); }

 private:
  void soltar() {
    if (orcamento_ && n_ > 0) orcamento_->devolver(n_);
    n_ = 0;
  }
  std::shared_ptr<OrcamentoCorpos> orcamento_;
  std::size_t n_ = 0;
};

}  // namespace internal

namespace asio = boost::asio;
using internal::Relogio;
using internal::tcp;

struct ServidorHTTP::Estado {
  using ConexaoBase = internal::ConexaoBase;
  Estado(ContextosIO& g, OpcoesServidor o)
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

  bool registrar(const std::shared_ptr<ConexaoBase>& c) {
    std::lock_guard trava(mu);
    if (encerrando) return false;
    if (conexoes.size() >= opcoes.limites.maxConexoes) {
      // One line per burst, not one per connection refused.
      const auto agora = Relogio::now();
      if (agora - ultimoAvisoLotado >= std::chrono::seconds(10)) {
        ultimoAvisoLotado = agora;
        logger::Warn("http: limite de {} conexões simultâneas atingido; novas conexões recusadas",
                     opcoes.limites.maxConexoes);
      }
      return false;
    }
    conexoes.emplace(c.get(), c);
    return true;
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
  Relogio::time_point ultimoAvisoLotado{};         // guarded by mu
  Relogio::time_point ultimoAvisoPar{};            // guarded by mu
  std::size_t recusasNaoEscritas = 0;              // guarded by mu

  // A refused peer gets a line, but another user must not be able to push
  // the log's history out with refusals: one line per burst, with the count
  // of those left unwritten since the last one.
  template <typename... A>
  void avisarRecusa(fmt::format_string<A...> formato, A&&... args) {
    std::size_t omitidas = 0;
    {
      std::lock_guard trava(mu);
      const auto agora = Relogio::now();
      if (ultimoAvisoPar != Relogio::time_point{} &&
          agora - ultimoAvisoPar < std::chrono::seconds(10)) {
        ++recusasNaoEscritas;
        return;
      }
      ultimoAvisoPar = agora;
      omitidas = std::exchange(recusasNaoEscritas, 0);
    }
    std::string linha = fmt::format(formato, std::forward<A>(args)...);
    if (omitidas > 0) linha += fmt::format(" (e mais {} recusadas antes desta)", omitidas);
    logger::Warn("{}", linha);
  }
  // guarded by mu; weak so that a connection's life is its coroutine's alone
  std::unordered_map<const ConexaoBase*, std::weak_ptr<ConexaoBase>> conexoes;
};

}  // namespace orvalis::server
