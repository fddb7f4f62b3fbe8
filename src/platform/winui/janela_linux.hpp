// Linux: the agent's windows that may be brought to the front, each with
// what raises it. The configuration window lives in a process of its own, so
// a handle is only a number the agent gave it.
#pragma once

#include <functional>

#include "platform/winui/janela.hpp"

namespace orvalis::platform::winui {

// Any thread. After esquecerJanela returns, `trazer` is not running and will
// not be called again.
void registrarJanela(JanelaNativa janela, std::function<void()> trazer);
void esquecerJanela(JanelaNativa janela);

}  // namespace orvalis::platform::winui
