// Running something at a fixed interval until asked to stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace orvalis::core {

// Calls `f` each time `intervalo` passes, the first time one interval after
// the call, until `parar` is requested; returns within moments of the
// request unless `f` is running. Like a ticker: the same phase throughout,
// and ticks missed while `f` ran long are dropped, not run in a burst.
template <typename F>
void repetir(std::stop_token parar, std::chrono::nanoseconds intervalo, F&& f) {
  std::mutex mu;
  std::condition_variable_any acordar;
  auto proxima = std::chrono::steady_clock::now() + intervalo;
  for (;;) {
    {
      std::unique_lock trava(mu);
      // Nothing else notifies: this returns at the deadline or on the stop request.
      acordar.wait_until(trava, parar, proxima, [] { return false; });
    }
    if (parar.stop_requested()) return;
    f();
    const auto agora = std::chrono::steady_clock::now();
    proxima += intervalo;
    if (proxima <= agora) proxima += ((agora - proxima) / intervalo + 1) * intervalo;
  }
}

}  // namespace orvalis::core
