// Linux: WebKitGTK 4.1, loaded when the window process first needs it. Only
// the window process ever maps the browser stack.
#pragma once

#include <webkit2/webkit2.h>

namespace orvalis::platform::configwindow::internal {

// The WebKitGTK calls made here; GObject's own (signals, unref) are linked.
struct WebKit {
  WebKitWebsiteDataManager* (*website_data_manager_new)(const gchar*, ...);
  WebKitWebContext* (*web_context_new_with_website_data_manager)(WebKitWebsiteDataManager*);
  void (*web_context_set_cache_model)(WebKitWebContext*, WebKitCacheModel);
  GtkWidget* (*web_view_new_with_context)(WebKitWebContext*);
  WebKitSettings* (*web_view_get_settings)(WebKitWebView*);
  void (*settings_set_enable_developer_extras)(WebKitSettings*, gboolean);
  void (*web_view_load_uri)(WebKitWebView*, const gchar*);
  void (*web_view_reload)(WebKitWebView*);
  WebKitNavigationAction* (*navigation_policy_decision_get_navigation_action)(
      WebKitNavigationPolicyDecision*);
  WebKitURIRequest* (*navigation_action_get_request)(WebKitNavigationAction*);
  gboolean (*navigation_action_is_user_gesture)(WebKitNavigationAction*);
  const gchar* (*uri_request_get_uri)(WebKitURIRequest*);
  void (*policy_decision_ignore)(WebKitPolicyDecision*);
};

// Main thread only; null when WebKitGTK 4.1 is not installed.
const WebKit* carregarWebKit();

}  // namespace orvalis::platform::configwindow::internal
