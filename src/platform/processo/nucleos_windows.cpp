#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "platform/processo/nucleos.hpp"

namespace orvalis::platform {

unsigned NucleosDisponiveis() {
  unsigned n = 0;
  DWORD_PTR processo = 0, sistema = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &processo, &sistema)) {
    n = static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(processo)));
  }
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  // A job object's hard cap is a share of the whole machine, in hundredths of a per cent.
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION taxa{};
  if (QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &taxa, sizeof taxa,
                                nullptr) &&
      (taxa.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) &&
      (taxa.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) && taxa.CpuRate > 0) {
    const unsigned long long todos = std::max(1u, std::thread::hardware_concurrency());
    const auto cota = static_cast<unsigned>((taxa.CpuRate * todos + 9999) / 10000);
    n = std::min(n, std::max(1u, cota));
  }
  return n;
}

}  // namespace orvalis::platform
