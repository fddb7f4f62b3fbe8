// A window of the agent's own with an embedded browser in it.
//
// Windows: the WebView2 runtime's SDK is not available to this build, so no
// view is ever made. Linux: a GTK window with a WebKitGTK 4.1 view, in a
// process of its own (see ProcessoJanela). Without a view the caller opens
// the page in the default browser.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/winui/janela.hpp"

namespace orvalis::platform::configwindow {

// How the window is made.
struct Configuracao {
  std::string titulo;
  int largura = 1000;  // outer size, in pixels
  int altura = 720;
  // Where the browser keeps its data (cache, storage); empty: its default.
  std::string pastaDados;
  // The window's icon, the bytes of an ICO file; empty: the system's. Read
  // during Criar only.
  std::string_view icone;
};

// One window and its browser, driven by one thread; Janela may be read from
// any thread.
// Only pages of the first address's origin open inside; other http(s) links
// go to the default browser.
class Visao {
 public:
  virtual ~Visao() = default;
  // The top-level window, for winui's TrazerParaFrente.
  virtual winui::JanelaNativa Janela() const = 0;
  // Starts loading `url`.
  virtual void Navegar(const std::string& url) = 0;
  // Returns when the user has closed the window.
  virtual void Executar() = 0;
  // Closes the window; harmless when it is already closed.
  virtual void Destruir() = 0;
};

// Makes the windows; any thread, each window then driven by the thread that made it.
class Api {
 public:
  virtual ~Api() = default;
  // The window, shown at once, centred on the primary screen; null when no
  // embedded browser can be made here.
  virtual std::unique_ptr<Visao> Criar(const Configuracao& c) = 0;
};

// The system's windows; lives as long as the process.
Api& DoSistema();

// Linux: the window runs in a process of its own, the program started again
// with arguments only the system's Criar gives. A program that makes windows
// checks this first thing in main and, when true, returns ProcessoJanela's
// result (it never returns on Linux). Always false on Windows.
bool EhProcessoJanela(int argc, char** argv);
int ProcessoJanela(int argc, char** argv);

}  // namespace orvalis::platform::configwindow
