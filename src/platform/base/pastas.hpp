// Where the user's roaming application data lives.
#pragma once

#include <string>

#include "core/erro.hpp"

namespace orvalis::platform {

// The user's roaming application-data folder, not created. The `AppData`
// environment variable when set and non-empty; on Linux otherwise
// $XDG_CONFIG_HOME (when absolute) or ~/.config, the desktop's equivalent.
core::Resultado<std::string> pastaDadosUsuario();

#ifndef _WIN32
// The desktop's per-user configuration folder, not created: $XDG_CONFIG_HOME
// when absolute, else ~/.config.
core::Resultado<std::string> pastaConfiguracaoXdg();
#endif

}  // namespace orvalis::platform
