// A blocking HTTP/1.1 client for the server's tests, over plain TCP or TLS.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvalis::teste {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// Only a guard against a hung test: every wait normally ends long before.
// Wine finds a connection's owner by scanning every process's descriptors,
// which takes up to seconds per connection, so the guard is wider there.
#ifdef _WIN32
inline constexpr auto kGuarda = std::chrono::seconds(120);
#else
inline constexpr auto kGuarda = std::chrono::seconds(10);
#endif

// A blocking HTTP client over plain TCP or TLS; each call runs its own
// io_context with the guard as the stream's timeout.
class Cliente {
  beast::tcp_stream& camada() { return tls_ ? beast::get_lowest_layer(*tls_) : *tcp_; }

  template <typename F>
  auto comFluxo(F f) {
    return tls_ ? f(*tls_) : f(*tcp_);
  }

  template <typename Iniciar>
  std::pair<beast::error_code, std::size_t> rodar(Iniciar iniciar) {
    beast::error_code ec = asio::error::timed_out;
    std::size_t n = 0;
    camada().expires_after(kGuarda);
    iniciar([&](beast::error_code e, std::size_t m = 0) {
      ec = e;
      n = m;
    });
    io_.restart();
    io_.run();
    return {ec, n};
  }

 public:
  explicit Cliente(unsigned short porta, asio::ssl::context* tls = nullptr) : porta_(porta) {
    if (tls != nullptr) {
      tls_.emplace(io_, *tls);
    } else {
      tcp_.emplace(io_);
    }
  }

  beast::error_code conectar() {
    auto [ec, n] = rodar([&](auto h) {
      camada().async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), porta_), h);
    });
    if (ec || !tls_) return ec;
    return rodar([&](auto h) { tls_->async_handshake(asio::ssl::stream_base::client, h); }).first;
  }

  beast::error_code enviar(std::string_view dados) {
    return comFluxo([&](auto& f) {
      return rodar([&](auto h) { asio::async_write(f, asio::buffer(dados), h); }).first;
    });
  }

  std::pair<beast::error_code, bhttp::response<bhttp::string_body>> receber(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(head);
    const auto ec = comFluxo(
        [&](auto& f) { return rodar([&](auto h) { bhttp::async_read(f, buffer_, p, h); }).first; });
    return {ec, p.release()};
  }

  // Everything the server sends until it closes (or the guard runs out).
  std::pair<beast::error_code, std::string> lerAteFechar() {
    std::string tudo(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    for (;;) {
      char bloco[4096];
      auto [ec, n] = comFluxo([&](auto& f) {
        return rodar([&](auto h) { f.async_read_some(asio::buffer(bloco), h); });
      });
      tudo.append(bloco, n);
      if (ec) return {ec, tudo};
    }
  }

  // Closes the socket at once, without a TLS close_notify.
  void fechar() { camada().close(); }
  asio::ip::tcp::endpoint local() { return camada().socket().local_endpoint(); }

  std::string versaoTLS() { return tls_ ? SSL_get_version(tls_->native_handle()) : ""; }

 private:
  const unsigned short porta_;
  asio::io_context io_;
  std::optional<beast::tcp_stream> tcp_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  beast::flat_buffer buffer_;
};

}  // namespace orvalis::teste
