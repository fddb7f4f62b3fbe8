// The configuration page, embedded in the program at build time.
#pragma once

#include <string_view>

namespace orvalis::server {

// The page's UTF-8 bytes; static storage, valid for the whole process.
std::string_view PaginaConfig();

}  // namespace orvalis::server
