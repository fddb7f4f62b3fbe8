// The running executable and the processes it starts.
#pragma once

#include <string>

#include "core/erro.hpp"

namespace orvalis::platform {

// Absolute path of the running executable, symbolic links resolved.
core::Resultado<std::string> caminhoExecutavel();

}  // namespace orvalis::platform
