// Bringing one of the agent's own windows to the front.
#pragma once

#include <cstdint>

namespace orvalis::platform::winui {

// A window of the agent as the platform knows it: an HWND on Windows, a
// GtkWindow* on Linux.
using JanelaNativa = std::uintptr_t;

// Restores the window from minimised or maximised, then asks the system to
// make it the active window. Reports nothing; zero is ignored.
void trazerParaFrente(JanelaNativa janela);

}  // namespace orvalis::platform::winui
