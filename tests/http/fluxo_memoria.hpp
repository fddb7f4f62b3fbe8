// A connection without a socket: the client's bytes, all sent before the
// server reads, handed to the server's reads a few at a time, and what the
// server wrote kept for the test. Conexao runs over it through
// TransporteMemoria, on an io_context of the test's own, so a whole
// conversation is deterministic and takes no port.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_range.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "http/conexao.hpp"

namespace orvalis::teste {

namespace asio = boost::asio;
namespace beast = boost::beast;

// What both ends see; shared by the stream (moved into the connection) and the test.
struct Conversa {
  std::string entrada;         // everything the client sends
  std::size_t lidos = 0;       // taken by the server so far
  std::size_t porLeitura = 0;  // most bytes one read returns; 0: no limit
  // Whether a look at the input (the abandonment check) finds the client's
  // end once the bytes run out. Reads always find it there: with nothing
  // more to come, the server would otherwise wait forever.
  bool clienteSaiu = false;
  std::string saida;  // everything the server wrote
  bool fechada = false;
  bool envioEncerrado = false;
  // How much the server had taken when it shut its sending half: what it
  // still reads after that is dropped on arrival, not kept.
  std::size_t lidosAoEncerrarEnvio = 0;
  // A wait for input that nothing has ended yet.
  std::move_only_function<void(beast::error_code)> espera;
};

class FluxoMemoria {
 public:
  using executor_type = asio::any_io_executor;

  FluxoMemoria(executor_type ex, std::shared_ptr<Conversa> c)
      : executor_(std::move(ex)), c_(std::move(c)) {}

  executor_type get_executor() const { return executor_; }
  Conversa& conversa() { return *c_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          beast::error_code ec;
          const std::size_t n = ler(b, ec);
          concluir(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          beast::error_code ec;
          std::size_t n = 0;
          if (c_->fechada) {
            ec = asio::error::bad_descriptor;
          } else if (c_->envioEncerrado) {
            ec = asio::error::broken_pipe;
          } else {
            for (const auto& p : beast::buffers_range_ref(b)) {
              c_->saida.append(static_cast<const char*>(p.data()), p.size());
              n += p.size();
            }
          }
          concluir(std::move(handler), ec, n);
        },
        token, buffers);
  }

 private:
  template <typename Buffers>
  std::size_t ler(const Buffers& b, beast::error_code& ec) {
    Conversa& c = *c_;
    if (c.fechada) {
      ec = asio::error::bad_descriptor;
      return 0;
    }
    if (asio::buffer_size(b) == 0) return 0;
    const std::size_t resta = c.entrada.size() - c.lidos;
    if (resta == 0) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t limite = c.porLeitura == 0 ? resta : std::min(resta, c.porLeitura);
    const std::size_t n = asio::buffer_copy(b, asio::buffer(c.entrada.data() + c.lidos, limite));
    c.lidos += n;
    return n;
  }

  // Completions never run inside the call that started them, as with a socket.
  template <typename Handler>
  void concluir(Handler handler, beast::error_code ec, std::size_t n) {
    const auto ex = asio::get_associated_executor(handler, executor_);
    asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  executor_type executor_;
  std::shared_ptr<Conversa> c_;
};

// The transport calls of Conexao over FluxoMemoria. Deadlines are the
// connection's own and far beyond these conversations: they are the socket
// tests' business.
struct TransporteMemoria {
  using Camada = FluxoMemoria;

  static void fechar(Camada& f) {
    f.conversa().fechada = true;
    terminarEspera(f);
  }
  static void pontas(Camada&, asio::ip::tcp::endpoint& local, asio::ip::tcp::endpoint& remoto,
                     beast::error_code& ec) {
    local = {asio::ip::address_v4::loopback(), 47100};
    remoto = {asio::ip::address_v4::loopback(), 50000};
    ec = {};
  }
  static std::size_t espiar(Camada& f, unsigned char& b, beast::error_code& ec) {
    const Conversa& c = f.conversa();
    ec = {};
    if (c.fechada) {
      ec = asio::error::bad_descriptor;
      return 0;
    }
    if (c.lidos < c.entrada.size()) {
      b = static_cast<unsigned char>(c.entrada[c.lidos]);
      return 1;
    }
    if (!c.clienteSaiu) ec = asio::error::would_block;
    return 0;
  }
  template <typename F>
  static void esperarEntrada(Camada& f, F&& aviso) {
    Conversa& c = f.conversa();
    // Input (or the client's end) already there ends the wait at once.
    if (c.fechada || c.lidos < c.entrada.size() || c.clienteSaiu) {
      asio::post(f.get_executor(), [a = std::forward<F>(aviso), fechada = c.fechada]() mutable {
        a(fechada ? beast::error_code(asio::error::operation_aborted) : beast::error_code());
      });
      return;
    }
    c.espera = std::forward<F>(aviso);
  }
  static void cancelar(Camada& f) { terminarEspera(f); }
  static bool haEntrada(Camada& f) {
    const Conversa& c = f.conversa();
    return !c.fechada && c.lidos < c.entrada.size();
  }
  static void encerrarEnvio(Camada& f, beast::error_code& ec) {
    ec = {};
    Conversa& c = f.conversa();
    if (!c.envioEncerrado) c.lidosAoEncerrarEnvio = c.lidos;
    c.envioEncerrado = true;
  }

 private:
  static void terminarEspera(Camada& f) {
    if (auto espera = std::exchange(f.conversa().espera, nullptr)) {
      asio::post(f.get_executor(),
                 [e = std::move(espera)]() mutable { e(asio::error::operation_aborted); });
    }
  }
};

using ConexaoMemoria = http::internal::Conexao<FluxoMemoria, TransporteMemoria>;

// Serves one connection whose client sends `c.entrada` over an io_context of
// its own, until the server is done with it; rethrows what escaped the
// connection's coroutine. `estado` holds the server's options.
inline void conversar(const std::shared_ptr<http::internal::EstadoServidor>& estado, Conversa& c) {
  asio::io_context io(1);
  auto conversa = std::make_shared<Conversa>(std::move(c));
  auto conexao = std::make_shared<ConexaoMemoria>(estado, FluxoMemoria(io.get_executor(), conversa),
                                                  http::internal::Relogio::now());
  std::exception_ptr erro;
  asio::co_spawn(io, ConexaoMemoria::executar(std::move(conexao)),
                 [&erro](std::exception_ptr e) { erro = e; });
  io.run();
  // A wait left behind would keep the connection alive through its own stream.
  conversa->espera = nullptr;
  c = std::move(*conversa);
  if (erro) std::rethrow_exception(erro);
}

}  // namespace orvalis::teste
