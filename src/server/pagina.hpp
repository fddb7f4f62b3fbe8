// The configuration page, embedded in the program at build time.
#pragma once

#include <string_view>

namespace orvalis::server {

// The page's UTF-8 bytes; static storage, valid for the whole process.
std::string_view paginaConfig();

// The Content-Security-Policy sources that allow the page's inline <script> and
// <style> blocks: "'sha256-…'" each, space-separated, computed from the same
// file at build time. Static storage.
std::string_view hashesScriptPagina();
std::string_view hashesEstiloPagina();

}  // namespace orvalis::server
