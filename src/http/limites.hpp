// What bounds a listener's work: the deadlines and sizes of one request and
// connection, and the bytes of request bodies held at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

namespace orvalis::http {

struct LimitesServidor {
  std::chrono::milliseconds leitura{10'000};  // whole request, body included, from its first byte
  std::chrono::milliseconds cabecalho{
      5'000};  // header block (and TLS handshake), from its first byte
  std::chrono::milliseconds escrita{
      30'000};                               // answer complete, from the end of the request headers
  std::chrono::milliseconds ocioso{60'000};  // keep-alive wait for the next request's first byte
  std::size_t maxCabecalho = 65'536;         // larger header block → 431
  std::size_t maxConexoes = 256;             // open at once; see ociosaParaCeder for further ones
  // More header fields → 431. Each is kept for the request's handlers, so the
  // block's size alone would let tiny ones (16,000 in 64 KiB) take 1 MiB.
  std::size_t maxCamposCabecalho = 100;
  // A full listener makes room for a new connection by closing the one that has
  // waited longest for a request, once it has waited this long; otherwise the
  // new one is closed on accept. Without the wait, a burst of new connections
  // past the limit would close one another during their handshakes and none
  // would be served.
  std::chrono::milliseconds ociosaParaCeder{1'000};
};

// What a request's handler reads of its body, decided from its headers.
struct LimiteCorpo {
  std::size_t maximo = 0;  // 0: none; the body is drained, or the connection closed
  // A body of a few KiB at most (the configuration switch's): it takes no room
  // in the OrcamentoCorpos, since the connections' count bounds what such
  // bodies hold as it bounds their header blocks, and one declared longer than
  // `maximo` is not read at all: the handler gets it empty, over the limit.
  bool pequeno = false;
};

// Bytes of request bodies that may be held at once, shared by listeners. A
// body's room is taken before it is read (its declared length, or the route's
// whole limit when it comes in chunks) and given back with the request.
// Thread-safe.
class OrcamentoCorpos {
 public:
  explicit OrcamentoCorpos(std::size_t maximo) : maximo_(maximo) {}
  bool reservar(std::size_t n);
  void devolver(std::size_t n) { usado_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t maximo() const { return maximo_; }

 private:
  const std::size_t maximo_;
  std::atomic<std::size_t> usado_{0};
};

namespace internal {

// A body's share of the budget, given back when the request ends. The budget
// outlives it (the listener's options hold it).
class Reserva {
 public:
  Reserva() = default;
  Reserva(OrcamentoCorpos* o, std::size_t n) : orcamento_(o), n_(n) {}
  Reserva(Reserva&& r) noexcept
      : orcamento_(std::exchange(r.orcamento_, nullptr)), n_(std::exchange(r.n_, 0)) {}
  Reserva& operator=(Reserva&& r) noexcept {
    if (this != &r) {
      soltar();
      orcamento_ = std::exchange(r.orcamento_, nullptr);
      n_ = std::exchange(r.n_, 0);
    }
    return *this;
  }
  ~Reserva() { soltar(); }

 private:
  void soltar() {
    if (orcamento_ != nullptr && n_ > 0) orcamento_->devolver(n_);
    n_ = 0;
  }
  OrcamentoCorpos* orcamento_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace internal

}  // namespace orvalis::http
