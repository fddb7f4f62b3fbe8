#include <unordered_set>

#include "platform/gtk_linux.hpp"
#include "platform/janela.hpp"
#include "platform/janela_linux.hpp"
#include "platform/laco_principal_linux.hpp"

namespace orvalis::platform {

namespace {

// Main thread only, like the windows themselves.
std::unordered_set<JanelaNativa>& vivas() {
  static std::unordered_set<JanelaNativa> v;
  return v;
}

}  // namespace

void registrarJanela(JanelaNativa janela) { vivas().insert(janela); }

void esquecerJanela(JanelaNativa janela) { vivas().erase(janela); }

void trazerParaFrente(JanelaNativa janela) {
  if (janela == 0) return;
  // GTK calls belong to the main thread; the caller does not wait.
  laco::postar([janela] {
    // Closed since it was asked for: the pointer is gone.
    if (vivas().count(janela) == 0) return;
    const gtk::Funcoes* g = gtk::Carregar();
    if (g == nullptr) return;
    GtkWindow* w = reinterpret_cast<GtkWindow*>(janela);
    g->window_deiconify(w);
    g->window_present(w);
  });
}

}  // namespace orvalis::platform
