#include "server/pool_bloqueante.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <optional>

namespace orvalis::server {
namespace {

namespace asio = boost::asio;

// Runs executarLimitado to completion on its own io_context.
std::optional<int> limitado(PoolBloqueante& pool, std::size_t filaMax,
                            std::shared_ptr<const std::atomic<bool>> abandono,
                            std::function<int()> f) {
  asio::io_context io;
  std::optional<std::optional<int>> r;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { r = co_await executarLimitado(pool, filaMax, abandono, f); },
      asio::detached);
  io.run();
  return *r;
}

TEST(PoolBloqueante, FilaLimitadaRecusaOQueNaoCabeENaoRodaOAbandonado) {
  PoolBloqueante pool(1, 1);
  // The only worker is held until the test lets it go.
  std::promise<void> solta;
  std::latch ocupado(1);
  pool.executar([&, f = solta.get_future().share()] {
    ocupado.count_down();
    f.wait();
  });
  ocupado.wait();

  // One call may wait behind it; with that one queued, the next is refused at once.
  std::atomic<int> rodou = 0;
  std::move_only_function<void()> naFila = [&] { rodou += 1; };
  ASSERT_TRUE(pool.tentarExecutar(naFila, 1));
  std::move_only_function<void()> excedente = [&] { rodou += 10; };
  EXPECT_FALSE(pool.tentarExecutar(excedente, 1));
  EXPECT_EQ(limitado(pool, 1, nullptr, [&] { return rodou += 100; }), std::nullopt);

  // Abandoned before a worker took it: completed without running.
  auto abandono = std::make_shared<std::atomic<bool>>(true);
  auto abandonado = std::async(std::launch::async, [&] {
    return limitado(pool, 8, abandono, [&] { return rodou += 1000; });
  });
  auto normal = std::async(std::launch::async, [&] {
    return limitado(pool, 8, std::make_shared<std::atomic<bool>>(false),
                    [&] { return rodou += 10000; });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both queued, not a condition

  solta.set_value();
  EXPECT_EQ(abandonado.get(), std::nullopt);
  EXPECT_EQ(normal.get(), 10001);
  EXPECT_EQ(rodou, 10001);
}

// A worker just started, not yet at its first call, is no call waiting: as
// many calls as workers always fit, even with no room to wait.
TEST(PoolBloqueante, TantasChamadasQuantosTrabalhadoresSempreCabem) {
  for (int vez = 0; vez < 50; ++vez) {
    PoolBloqueante pool(2, 2);
    std::promise<void> solta;
    auto f = solta.get_future().share();
    std::move_only_function<void()> a = [f] { f.wait(); };
    std::move_only_function<void()> b = [f] { f.wait(); };
    ASSERT_TRUE(pool.tentarExecutar(a, 0)) << vez;
    ASSERT_TRUE(pool.tentarExecutar(b, 0)) << vez;
    solta.set_value();
  }
}

}  // namespace
}  // namespace orvalis::server
