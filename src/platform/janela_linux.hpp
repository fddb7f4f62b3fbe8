// Linux: the agent's windows that may be brought to the front. A handle is
// a GtkWindow* that the window's own destruction frees, while a request to
// raise it may still be on its way to the main thread; only windows still
// registered there are touched.
#pragma once

#include "platform/janela.hpp"

namespace orvalis::platform {

// Main thread only.
void registrarJanela(JanelaNativa janela);
void esquecerJanela(JanelaNativa janela);

}  // namespace orvalis::platform
