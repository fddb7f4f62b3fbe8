#include "http/contextos_io.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>

namespace orvalis::http {

namespace asio = boost::asio;

ContextosIO::ContextosIO(unsigned threads) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    // One thread per context: Asio may then skip most of its locking.
    contextos_.push_back(std::make_unique<Contexto>(1));
  }
  for (auto& c : contextos_) {
    threads_.emplace_back([io = c.get()] {
      auto trabalho = asio::make_work_guard(*io);
      io->run();
    });
  }
}

ContextosIO::~ContextosIO() {
  Parar();
  for (auto& c : contextos_) c->shutdown();
  for (auto& c : contextos_) c->destroy();
}

asio::io_context& ContextosIO::proximo() {
  return *contextos_[vez_.fetch_add(1, std::memory_order_relaxed) % contextos_.size()];
}

void ContextosIO::Parar() {
  for (auto& c : contextos_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace orvalis::http
