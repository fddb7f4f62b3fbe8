// The streams a listener's connections run over, and what a connection asks
// of the socket beneath them.
#pragma once

#include "http/http_mensagem.hpp"

namespace orvalis::http::internal {

// The bare socket: the connection keeps its own deadline (PrazoConexao), so
// Beast's tcp_stream, which arms a timer around every read and write, has
// nothing left to do.
using FluxoTCP = tcp::socket;
using FluxoTLS = beast::ssl_stream<tcp::socket>;

// What a connection asks of the transport under HTTP (and TLS) besides reading
// and writing: the two ends' addresses, a look at pending input without
// taking it, a wait for input, and closing. This is the listeners' one, over
// a TCP socket; tests put a stream in memory in its place. All calls are made
// on the connection's own thread.
struct TransporteTCP {
  using Camada = tcp::socket;

  static void fechar(Camada& c) {
    beast::error_code ec;
    c.close(ec);
  }
  static void pontas(Camada& c, tcp::endpoint& local, tcp::endpoint& remoto,
                     beast::error_code& ec) {
    local = c.local_endpoint(ec);
    if (!ec) remoto = c.remote_endpoint(ec);
  }
  // Copies up to one byte of pending input into `b` without consuming it;
  // would_block when there is none yet, 0 bytes at the end of input.
  static std::size_t espiar(Camada& c, unsigned char& b, beast::error_code& ec) {
    if (!c.non_blocking()) c.non_blocking(true, ec);
    return c.receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);
  }
  // `aviso` runs once input (or its end) arrives, or with operation_aborted
  // after cancelar or fechar.
  template <typename F>
  static void esperarEntrada(Camada& c, F&& aviso) {
    c.async_wait(tcp::socket::wait_read, std::forward<F>(aviso));
  }
  static void cancelar(Camada& c) {
    beast::error_code ec;
    c.cancel(ec);
  }
  static bool haEntrada(Camada& c) {
    beast::error_code ec;
    return c.available(ec) > 0;
  }
  static void encerrarEnvio(Camada& c, beast::error_code& ec) {
    c.shutdown(tcp::socket::shutdown_send, ec);
  }
};

}  // namespace orvalis::http::internal
