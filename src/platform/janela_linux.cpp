#include <gtk/gtk.h>

#include "platform/janela.hpp"
#include "platform/laco_principal_linux.hpp"

namespace orvalis::platform {

void trazerParaFrente(JanelaNativa janela) {
  if (janela == 0) return;
  // GTK calls belong to the main thread; the caller does not wait.
  laco::postar([janela] {
    GtkWindow* w = reinterpret_cast<GtkWindow*>(janela);
    gtk_window_deiconify(w);
    gtk_window_present(w);
  });
}

}  // namespace orvalis::platform
