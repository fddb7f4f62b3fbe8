#include <sched.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/processo/nucleos.hpp"

namespace orvalis::platform {

namespace {

std::optional<std::string> lerArquivo(const std::filesystem::path& caminho) {
  std::ifstream f(caminho);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::optional<long long> numero(std::string_view texto) {
  while (!texto.empty() && (texto.back() == '\n' || texto.back() == ' ')) texto.remove_suffix(1);
  if (texto.empty() || texto.size() > 18) return std::nullopt;
  long long n = 0;
  for (char c : texto) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

unsigned emCPUs(long long cota, long long periodo) {
  return static_cast<unsigned>(std::max<long long>(1, (cota + periodo - 1) / periodo));
}

// One folder's quota: cgroup v2's "cpu.max" ("max 100000" or "200000 100000"),
// or v1's cpu.cfs_quota_us (-1 without one) over cpu.cfs_period_us.
std::optional<unsigned> cotaDaPasta(const std::filesystem::path& pasta) {
  if (auto max = lerArquivo(pasta / "cpu.max")) {
    std::string_view t = *max;
    const auto espaco = t.find(' ');
    if (espaco == std::string_view::npos) return std::nullopt;
    auto cota = numero(t.substr(0, espaco));
    auto periodo = numero(t.substr(espaco + 1));
    if (!cota || !periodo || *periodo <= 0 || *cota <= 0) return std::nullopt;
    return emCPUs(*cota, *periodo);
  }
  auto cotaTexto = lerArquivo(pasta / "cpu.cfs_quota_us");
  auto periodoTexto = lerArquivo(pasta / "cpu.cfs_period_us");
  if (!cotaTexto || !periodoTexto) return std::nullopt;
  auto cota = numero(*cotaTexto);  // "-1" reads as none
  auto periodo = numero(*periodoTexto);
  if (!cota || !periodo || *periodo <= 0 || *cota <= 0) return std::nullopt;
  return emCPUs(*cota, *periodo);
}

// The cgroup path of the cpu controller: v1's line naming "cpu" among its
// controllers, else the unified hierarchy's "0::" line.
std::optional<std::string> caminhoDoCgroup(std::string_view texto) {
  std::optional<std::string> unificado;
  while (!texto.empty()) {
    const auto fim = texto.find('\n');
    std::string_view linha = texto.substr(0, fim);
    texto = fim == std::string_view::npos ? std::string_view{} : texto.substr(fim + 1);
    const auto a = linha.find(':');
    if (a == std::string_view::npos) continue;
    const auto b = linha.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view controladores = linha.substr(a + 1, b - a - 1);
    std::string caminho(linha.substr(b + 1));
    if (controladores.empty()) {
      unificado = caminho;
      continue;
    }
    while (!controladores.empty()) {
      const auto virgula = controladores.find(',');
      if (controladores.substr(0, virgula) == "cpu") return caminho;
      if (virgula == std::string_view::npos) break;
      controladores.remove_prefix(virgula + 1);
    }
  }
  return unificado;
}

unsigned afinidade() {
  cpu_set_t conjunto;
  CPU_ZERO(&conjunto);
  if (sched_getaffinity(0, sizeof conjunto, &conjunto) == 0) {
    const int n = CPU_COUNT(&conjunto);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // More CPUs than a cpu_set_t holds, or no answer: the machine's count.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

namespace internal {

std::optional<unsigned> cotaDoCgroup(const std::string& raiz, std::string_view procSelfCgroup) {
  auto relativo = caminhoDoCgroup(procSelfCgroup);
  if (!relativo) return std::nullopt;
  std::error_code erro;
  const std::filesystem::path topo = std::filesystem::path(raiz).lexically_normal();
  const std::filesystem::path dentro = std::filesystem::path(*relativo).relative_path();
  std::filesystem::path pasta = dentro.empty() ? topo : (topo / dentro).lexically_normal();
  // Inside a container without a cgroup namespace the path names the host's
  // hierarchy, while the mount shows the container's own cgroup at its top.
  if (!std::filesystem::is_directory(pasta, erro) ||
      std::mismatch(topo.begin(), topo.end(), pasta.begin(), pasta.end()).first != topo.end()) {
    pasta = topo;
  }
  std::optional<unsigned> menor;
  for (;;) {
    if (auto c = cotaDaPasta(pasta); c && (!menor || *c < *menor)) menor = c;
    if (pasta == topo || !pasta.has_parent_path() || pasta.parent_path() == pasta) break;
    pasta = pasta.parent_path();
  }
  return menor;
}

}  // namespace internal

unsigned NucleosDisponiveis() {
  unsigned n = afinidade();
  if (auto texto = lerArquivo("/proc/self/cgroup")) {
    // The unified hierarchy when it is mounted whole, else v1's cpu controller.
    std::string raiz = "/sys/fs/cgroup";
    std::error_code erro;
    if (!std::filesystem::exists(raiz + "/cgroup.controllers", erro)) {
      raiz = std::filesystem::is_directory("/sys/fs/cgroup/cpu,cpuacct", erro)
                 ? "/sys/fs/cgroup/cpu,cpuacct"
                 : "/sys/fs/cgroup/cpu";
    }
    if (auto cota = internal::cotaDoCgroup(raiz, *texto)) n = std::min(n, *cota);
  }
  return std::max(1u, n);
}

}  // namespace orvalis::platform
