// Linux: where a program the agent starts by name is taken from. Every such
// start (the openers' xdg-open, the PIN prompt's pinentry) goes through this
// one rule, and the programs started get a PATH of the same folders only, so
// that no folder another user can write or swap lends them, or what they start
// by name in turn, a program run as the agent's user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalis::platform::interno {

// A PATH entry's folder, without links, when no other user can have put or
// changed what it holds: it and every folder above it are owned by root or by
// this user, none writable by group or others (above it, a sticky one such as
// /tmp is allowed: nobody else can rename what is in it), and it is not itself
// writable by group or others. Nothing for an empty or relative entry (it would
// mean the agent's current folder), or one that does not pass.
std::optional<std::string> pastaConfiavel(std::string_view entrada);

// The first executable regular file named `nome` in PATH's folders that pass
// pastaConfiavel (PATH unset: /usr/local/bin:/usr/bin:/bin), owned by root or
// by this user and writable by neither group nor others, followed to its real
// path (a link's target must pass the same rule where it lies). The path
// returned has no links, so nobody else can make it name another program
// between this look-up and the start. Nothing when there is none.
std::optional<std::string> acharNoPath(std::string_view nome);

// `path` (a PATH value) with only the folders that pass pastaConfiavel, in
// their order and spelled without links; the default folders, so filtered,
// when none passes.
std::string pathConfiavel(std::string_view path);

}  // namespace orvalis::platform::interno
