// Linux: starting a program the way every start of the agent's does.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/erro.hpp"

namespace orvalis::platform::interno {

// Starts `argv[0]` (a bare name looked up on PATH by acharNoPath's rule when
// `buscarNoPath`; "no such file or directory" when it finds none) with `argv` and
// `ambiente`, in `pasta` when not empty, without waiting. The new process
// starts with every signal at its default and none blocked, and inherits
// only the standard input, output and error, which `entrada`, `saida` and
// `erro` replace when not -1. With `grupoProprio` it leads a process group of
// its own (its pid), so that whatever it starts can be signalled with it.
// The PATH it is given keeps only the folders acharNoPath's rule trusts
// (pathConfiavel), so that what it starts by name is found the same way.
// A failure to start is "fork/exec <argv[0]>: motivo".
core::Resultado<pid_t> lancar(std::vector<std::string> argv, bool buscarNoPath,
                              const std::string& pasta, char* const* ambiente, int entrada = -1,
                              int saida = -1, int erro = -1, bool grupoProprio = false);

}  // namespace orvalis::platform::interno
