// The I/O threads that the listeners' connections run on.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace orvalis::http {

// I/O threads that each run an io_context of their own. A connection lives on
// one of them from accept to close, so its work needs no strand and never
// hops between threads.
class ContextosIO {
 public:
  explicit ContextosIO(unsigned threads);
  // Stops and joins (see Parar), then drops every context's pending work
  // before any context is freed: work left on one context may hold objects
  // (a connection, a listener's timer) that belong to another.
  ~ContextosIO();
  ContextosIO(const ContextosIO&) = delete;
  ContextosIO& operator=(const ContextosIO&) = delete;

  // The next context in turn; thread-safe.
  boost::asio::io_context& proximo();
  boost::asio::io_context& primeiro() { return *contextos_.front(); }
  // Stops every context and joins its thread; idempotent, not from an I/O thread.
  void Parar();

 private:
  // An io_context whose pending work can be dropped without freeing it.
  struct Contexto : boost::asio::io_context {
    explicit Contexto(int concorrencia) : io_context(concorrencia) {}
    using io_context::destroy;
    using io_context::shutdown;
  };
  std::vector<std::unique_ptr<Contexto>> contextos_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> vez_{0};
};

}  // namespace orvalis::http
