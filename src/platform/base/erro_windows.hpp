// Windows error codes as agent errors, in one place for every Windows back end.
#pragma once

#include <windows.h>

#include <string_view>

#include "core/erro.hpp"

namespace orvalis::platform {

// "operacao caminho: <system text>" for a GetLastError() code.
core::Erro deWindows(DWORD codigo, std::string_view operacao, std::string_view caminho = {});

}  // namespace orvalis::platform
