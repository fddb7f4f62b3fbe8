// How many CPUs this process may keep busy at once, for pools sized per core.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalis::platform {

// The CPUs the process may run on (its affinity mask), lowered to its CPU
// quota where one applies (a cgroup's on Linux, a job object's hard cap on
// Windows), rounded up; at least 1. A container or `taskset` that allows two
// CPUs of a larger machine gives 2 here, where the machine's count is what
// std::thread::hardware_concurrency() gives. Read anew at each call.
unsigned NucleosDisponiveis();

namespace internal {
// Linux: the quota of the cgroup whose folder under `raiz` (the cgroup v2 mount,
// or v1's cpu controller) is named in `procSelfCgroup` (the text of
// /proc/self/cgroup), its ancestors' included: the smallest, in CPUs rounded up.
// Nothing when no folder on the way sets one.
std::optional<unsigned> cotaDoCgroup(const std::string& raiz, std::string_view procSelfCgroup);
}  // namespace internal

}  // namespace orvalis::platform
