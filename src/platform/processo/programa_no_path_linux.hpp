// Linux: where a program the agent starts by name is taken from. Every such
// start (the openers' xdg-open, the PIN prompt's pinentry) goes through this
// one rule, so that no folder on PATH that another user can write lends them
// a program run as the agent's user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalis::platform::interno {

// The first executable regular file named `nome` in PATH's absolute folders
// (PATH unset: /usr/local/bin:/usr/bin:/bin) that no other user can have put
// or changed there: the file and its folder are owned by root or by this
// user, and neither is writable by group or others. Empty and relative
// entries are skipped: they would mean the agent's current folder. Nothing
// when there is none.
std::optional<std::string> acharNoPath(std::string_view nome);

}  // namespace orvalis::platform::interno
