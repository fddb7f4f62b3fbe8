// Linux: the GLib main loop on the process's main thread, which is also GTK's
// thread. The tray runs the loop; message boxes and windows made from other
// threads are handed to it.
#pragma once

#include <signal.h>

#include <functional>

namespace orvalis::platform::laco {

// Records the calling thread as the main thread and blocks SIGTERM and
// SIGINT there (and so in every thread started later): only the running loop
// takes them. Called once, first thing in the process, on the main thread.
void RegistrarLinhaPrincipal();
// SIGTERM and SIGINT: how the session ends the agent.
sigset_t sinaisDeTermino();
bool naLinhaPrincipal();

// Runs the default GLib main context on the main thread until encerrar(),
// with SIGTERM and SIGINT let through to the loop's signal sources meanwhile.
// Work handed over before encerrar() is still run before rodar returns.
void rodar();
// Makes rodar return; any thread; harmless when the loop is not running.
void encerrar();

// Runs `f` on the main thread: at once when called there, otherwise through
// the running loop, and waits until it returns. False, with `f` not run, when
// called elsewhere while the loop is not running.
bool executar(const std::function<void()>& f);
// Like executar, without waiting.
bool postar(std::function<void()> f);

// Registers `f` to run on the main thread each time rodar is about to
// return, after the handed-over work: what waits on the loop (a message box
// shown for another thread) is let go there.
void aoTerminar(std::function<void()> f);

// GTK, initialised on first use when a display is there. Main thread only.
bool gtkDisponivel();

}  // namespace orvalis::platform::laco
