#include "platform/configwindow/webkit_linux.hpp"

#include <dlfcn.h>

#include "platform/winui/gtk_linux.hpp"

namespace orvalis::platform::configwindow::internal {

using gtk::ligar;

const WebKit* carregarWebKit() {
  static const WebKit* const w = []() -> const WebKit* {
    // Never closed, like GTK.
    void* b = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (b == nullptr) return nullptr;
    static WebKit f;
    const bool ok =
        ligar(b, f.website_data_manager_new, "webkit_website_data_manager_new") &&
        ligar(b, f.web_context_new_with_website_data_manager,
              "webkit_web_context_new_with_website_data_manager") &&
        ligar(b, f.web_context_set_cache_model, "webkit_web_context_set_cache_model") &&
        ligar(b, f.web_view_new_with_context, "webkit_web_view_new_with_context") &&
        ligar(b, f.web_view_get_settings, "webkit_web_view_get_settings") &&
        ligar(b, f.settings_set_enable_developer_extras,
              "webkit_settings_set_enable_developer_extras") &&
        ligar(b, f.web_view_load_uri, "webkit_web_view_load_uri") &&
        ligar(b, f.web_view_reload, "webkit_web_view_reload") &&
        ligar(b, f.navigation_policy_decision_get_navigation_action,
              "webkit_navigation_policy_decision_get_navigation_action") &&
        ligar(b, f.navigation_action_get_request, "webkit_navigation_action_get_request") &&
        ligar(b, f.navigation_action_is_user_gesture, "webkit_navigation_action_is_user_gesture") &&
        ligar(b, f.uri_request_get_uri, "webkit_uri_request_get_uri") &&
        ligar(b, f.policy_decision_ignore, "webkit_policy_decision_ignore");
    return ok ? &f : nullptr;
  }();
  return w;
}

}  // namespace orvalis::platform::configwindow::internal
