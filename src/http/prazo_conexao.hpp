// A connection's one deadline, for whatever it waits on: the TLS handshake,
// the next request, the rest of one, the handler and the answer's write.
#pragma once

#include "http/http_mensagem.hpp"

namespace orvalis::http::internal {

// Moving the deadline costs a store: the timer is armed again only when the
// deadline comes nearer than the instant it waits for, and a timer that
// fires before a deadline moved later waits again for the new one. A timer
// armed and cancelled around every read and write cost several system calls
// per request; a keep-alive request now costs none. Used on its owner's
// thread only.
class PrazoConexao {
 public:
  explicit PrazoConexao(const asio::any_io_executor& ex) : timer_(ex) {}

  // From now on the deadline is `t`. True when the timer must be armed for
  // it (armar), the deadline having come nearer than what the timer waits for.
  bool mudar(Relogio::time_point t) {
    prazo_ = t;
    return t < armado_;
  }

  // Arms the timer for the deadline; once it passes, `aoVencer` runs (on the
  // owner's executor). `aoVencer` keeps the owner alive while the timer waits,
  // so the owner calls desarmar when it closes.
  template <typename F>
  void armar(const F& aoVencer) {
    armarPara(prazo_, aoVencer);
  }

  // No deadline any more; the timer lets go of what `aoVencer` holds.
  void desarmar() {
    prazo_ = armado_ = Relogio::time_point::max();
    ++geracao_;
    timer_.cancel();
  }

 private:
  template <typename F>
  void armarPara(Relogio::time_point t, const F& aoVencer) {
    armado_ = t;
    const unsigned geracao = ++geracao_;
    timer_.expires_at(t);
    timer_.async_wait([this, geracao, aoVencer](const beast::error_code& ec) {
      // Replaced by a nearer deadline, or disarmed.
      if (ec || geracao != geracao_) return;
      armado_ = Relogio::time_point::max();
      if (prazo_ == Relogio::time_point::max()) return;
      if (Relogio::now() < prazo_) {
        armarPara(prazo_, aoVencer);
        return;
      }
      aoVencer();
    });
  }

  asio::steady_timer timer_;
  Relogio::time_point prazo_ = Relogio::time_point::max();
  Relogio::time_point armado_ = Relogio::time_point::max();  // what the timer waits for
  unsigned geracao_ = 0;  // a completion of an older arming is stale
};

}  // namespace orvalis::http::internal
