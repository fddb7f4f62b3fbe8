#include "platform/winui/gtk_linux.hpp"

#include <dlfcn.h>

namespace orvalis::platform::gtk {

namespace {

const Funcoes* abrir() {
  // Never closed: GTK cannot be unloaded once initialised.
  void* b = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (b == nullptr) return nullptr;
  static Funcoes f;
  const bool ok = ligar(b, f.init_check, "gtk_init_check") &&
                  ligar(b, f.message_dialog_new, "gtk_message_dialog_new") &&
                  ligar(b, f.message_dialog_set_image, "gtk_message_dialog_set_image") &&
                  ligar(b, f.image_new_from_icon_name, "gtk_image_new_from_icon_name") &&
                  ligar(b, f.window_set_title, "gtk_window_set_title") &&
                  ligar(b, f.window_set_position, "gtk_window_set_position") &&
                  ligar(b, f.window_deiconify, "gtk_window_deiconify") &&
                  ligar(b, f.window_present, "gtk_window_present") &&
                  ligar(b, f.widget_show, "gtk_widget_show") &&
                  ligar(b, f.widget_show_all, "gtk_widget_show_all") &&
                  ligar(b, f.widget_destroy, "gtk_widget_destroy") &&
                  ligar(b, f.dialog_run, "gtk_dialog_run") &&
                  ligar(b, f.events_pending, "gtk_events_pending") &&
                  ligar(b, f.main_iteration, "gtk_main_iteration") &&
                  ligar(b, f.window_new, "gtk_window_new") &&
                  ligar(b, f.window_set_default_size, "gtk_window_set_default_size") &&
                  ligar(b, f.window_move, "gtk_window_move") &&
                  ligar(b, f.container_add, "gtk_container_add") &&
                  // GDK comes with GTK: dlsym looks in the library's dependencies too.
                  ligar(b, f.display_get_default, "gdk_display_get_default") &&
                  ligar(b, f.display_get_primary_monitor, "gdk_display_get_primary_monitor") &&
                  ligar(b, f.display_get_monitor, "gdk_display_get_monitor") &&
                  ligar(b, f.monitor_get_workarea, "gdk_monitor_get_workarea") &&
                  ligar(b, f.window_set_icon_list, "gtk_window_set_icon_list");
  return ok ? &f : nullptr;
}

}  // namespace

const Funcoes* Carregar() {
  static const Funcoes* const f = abrir();
  return f;
}

}  // namespace orvalis::platform::gtk
