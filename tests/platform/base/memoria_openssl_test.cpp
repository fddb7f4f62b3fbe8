// A worker that ends while the process exits, after it used OpenSSL: its
// per-thread state must still be freed. Under the tests' LeakSanitizer a lost
// block ends the process with a non-zero code.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/memoria.hpp"

namespace orvalis::platform {
namespace {

std::promise<void> terminou;

void aguardarTrabalhador() { terminou.get_future().wait(); }

[[noreturn]] void sairComTrabalhadorAtivo() {
  ApagarMemoriaLiberadaPeloOpenSSL();
  // Registered before OpenSSL's own exit handler would be, so it runs after it.
  std::atexit(aguardarTrabalhador);
  DispensarLimpezaDoOpenSSLNaSaida();
  std::promise<void> comecou;
  std::thread([&comecou] {
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);  // gives the thread its error queue
    ERR_clear_error();
    comecou.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Set from the thread's last destructor, after OpenSSL's for this thread.
    thread_local struct Fim {
      ~Fim() { terminou.set_value(); }
    } fim;
  }).detach();
  comecou.get_future().wait();
  std::exit(0);
}

TEST(MemoriaOpenSSLDeathTest, TrabalhadorQueTerminaNaSaidaNaoPerdeSeuEstado) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sairComTrabalhadorAtivo(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvalis::platform
