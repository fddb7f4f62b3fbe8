#include "platform/winui/laco_principal_linux.hpp"
#include "platform/winui/gtk_linux.hpp"

#include <glib.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace orvalis::platform::laco {

namespace {

std::atomic<std::thread::id> principal;

std::mutex mu;
bool rodando = false;                        // guarded by mu: handing work over is allowed
GMainLoop* loop = nullptr;                   // guarded by mu
std::vector<std::function<void()>> ganchos;  // guarded by mu

struct Tarefa {
  std::function<void()> f;
};

gboolean rodarTarefa(gpointer dado) {
  auto* t = static_cast<Tarefa*>(dado);
  t->f();
  return G_SOURCE_REMOVE;
}

void apagarTarefa(gpointer dado) { delete static_cast<Tarefa*>(dado); }

}  // namespace

sigset_t sinaisDeTermino() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  return s;
}

// The session's end is taken by the loop's own sources. Until the loop runs,
// and in every other thread, the signals wait blocked, so one that comes
// early is handled once the loop starts, not by the default action that
// would end the process without its exit step.
void RegistrarLinhaPrincipal() {
  principal.store(std::this_thread::get_id());
  const sigset_t s = sinaisDeTermino();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

bool naLinhaPrincipal() { return principal.load() == std::this_thread::get_id(); }

void rodar() {
  GMainLoop* l = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard trava(mu);
    loop = l;
    rodando = true;
  }
  const sigset_t sinais = sinaisDeTermino();
  if (naLinhaPrincipal()) pthread_sigmask(SIG_UNBLOCK, &sinais, nullptr);
  g_main_loop_run(l);
  if (naLinhaPrincipal()) pthread_sigmask(SIG_BLOCK, &sinais, nullptr);
  {
    std::lock_guard trava(mu);
    rodando = false;
    loop = nullptr;
  }
  // What was handed over before the loop closed still runs, so nobody waits forever.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  g_main_loop_unref(l);
  std::vector<std::function<void()>> fs;
  {
    std::lock_guard trava(mu);
    fs = ganchos;
  }
  for (auto& f : fs) f();
}

void aoTerminar(std::function<void()> f) {
  std::lock_guard trava(mu);
  ganchos.push_back(std::move(f));
}

void encerrar() {
  std::lock_guard trava(mu);
  if (loop != nullptr) g_main_loop_quit(loop);
}

bool postar(std::function<void()> f) {
  std::lock_guard trava(mu);
  if (!rodando) return false;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, rodarTarefa, new Tarefa{std::move(f)},
                             apagarTarefa);
  return true;
}

bool executar(const std::function<void()>& f) {
  if (naLinhaPrincipal()) {
    f();
    return true;
  }
  std::mutex m;
  std::condition_variable feito;
  bool pronto = false;
  const bool postado = postar([&] {
    f();
    std::lock_guard t(m);
    pronto = true;
    feito.notify_one();
  });
  if (!postado) return false;
  std::unique_lock t(m);
  feito.wait(t, [&] { return pronto; });
  return true;
}

bool gtkDisponivel() {
  static const bool disponivel = [] {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if ((x == nullptr || *x == '\0') && (w == nullptr || *w == '\0')) return false;
    const gtk::Funcoes* g = gtk::Carregar();
    return g != nullptr && g->init_check(nullptr, nullptr) != FALSE;
  }();
  return disponivel;
}

}  // namespace orvalis::platform::laco
