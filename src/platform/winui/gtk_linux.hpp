// Linux: GTK 3, loaded when a message box or a window is first needed. The
// agent mostly runs with no box on screen, and linking GTK would map its
// whole stack (GDK, cairo, pango, X11…) into every process for nothing.
#pragma once

#include <dlfcn.h>
#include <gtk/gtk.h>

namespace orvalis::platform::gtk {

// The few GTK calls the agent makes. Only headers are used at build time:
// the cast macros (GTK_WINDOW…) would call into GTK, so callers use plain
// pointer casts.
struct Funcoes {
  gboolean (*init_check)(int*, char***);
  GtkWidget* (*message_dialog_new)(GtkWindow*, GtkDialogFlags, GtkMessageType, GtkButtonsType,
                                   const gchar*, ...);
  void (*message_dialog_set_image)(GtkMessageDialog*, GtkWidget*);
  GtkWidget* (*image_new_from_icon_name)(const gchar*, GtkIconSize);
  void (*window_set_title)(GtkWindow*, const gchar*);
  void (*window_set_position)(GtkWindow*, GtkWindowPosition);
  void (*window_deiconify)(GtkWindow*);
  void (*window_present)(GtkWindow*);
  void (*widget_show)(GtkWidget*);
  void (*widget_show_all)(GtkWidget*);
  void (*widget_destroy)(GtkWidget*);
  gint (*dialog_run)(GtkDialog*);
  gboolean (*events_pending)();
  gboolean (*main_iteration)();
  GtkWidget* (*window_new)(GtkWindowType);
  void (*window_set_default_size)(GtkWindow*, gint, gint);
  void (*window_move)(GtkWindow*, gint, gint);
  void (*container_add)(GtkContainer*, GtkWidget*);
  GdkDisplay* (*display_get_default)();
  GdkMonitor* (*display_get_primary_monitor)(GdkDisplay*);
  GdkMonitor* (*display_get_monitor)(GdkDisplay*, int);
  void (*monitor_get_workarea)(GdkMonitor*, GdkRectangle*);
  void (*window_set_icon_list)(GtkWindow*, GList*);
};

// Binds `destino` to the symbol `nome` of a dlopen'ed library; false when it
// is missing.
template <typename F>
bool ligar(void* biblioteca, F& destino, const char* nome) {
  destino = reinterpret_cast<F>(dlsym(biblioteca, nome));
  return destino != nullptr;
}

// GTK's functions, the library loaded on the first call; null when it is
// not installed or lacks one of them. Thread-safe.
const Funcoes* Carregar();

}  // namespace orvalis::platform::gtk
