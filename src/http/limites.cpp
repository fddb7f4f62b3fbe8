#include "http/limites.hpp"

namespace orvalis::http {

bool OrcamentoCorpos::reservar(std::size_t n) {
  std::size_t usado = usado_.load(std::memory_order_relaxed);
  do {
    if (n > maximo_ || usado > maximo_ - n) return false;
  } while (!usado_.compare_exchange_weak(usado, usado + n, std::memory_order_relaxed));
  return true;
}

}  // namespace orvalis::http
