// The configuration page in a window of the agent's own, one at a time. For
// now the page opens in the default browser, at the signing service's HTTPS
// address, which serves the same page.
#pragma once

#include <string>

#include "winui/winui.hpp"

namespace orvalis::configwindow {

// Returns at once; the opening runs on a thread of its own. A click while one
// is still in progress does nothing.
void Abrir(const std::string& porta, const std::string& portaUI,
           const winui::Operacoes& ui = winui::DoSistema());

}  // namespace orvalis::configwindow
