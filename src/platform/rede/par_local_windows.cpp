// Asio's header brings winsock2.h, which must come before windows.h.
#include "platform/rede/par_local_interno.hpp"

#include <windows.h>
// iphlpapi.h and sddl.h need the types of windows.h first.
#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/erro_windows.hpp"
#include "platform/base/texto_windows.hpp"

namespace orvalis::platform::internal {

namespace {

using boost::asio::ip::tcp;

struct FecharHandle {
  void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, FecharHandle>;

struct LiberarLocal {
  void operator()(void* p) const noexcept { LocalFree(p); }
};

// Memory for the system's variable-length records, aligned for any of them.
using Memoria = std::vector<std::uint64_t>;

// The rows' ports are in network order in the low 16 bits; the rest is undefined.
std::uint16_t portaDaLinha(DWORD porta) { return ntohs(static_cast<u_short>(porta & 0xFFFF)); }

// The whole TCP table of one family with each row's owning process.
core::Resultado<Memoria> tabelaTcp(ULONG familia) {
  Memoria buf;
  DWORD tamanho = 0;
  // The table can grow between the size query and the copy; a few rounds
  // with some slack settle it.
  for (int rodada = 0; rodada < 8; ++rodada) {
    const DWORD r = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &tamanho, FALSE,
                                        familia, TCP_TABLE_OWNER_PID_ALL, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) {
      return std::unexpected(deWindows(r, "GetExtendedTcpTable"));
    }
    buf.assign((tamanho + 1024 + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    tamanho = static_cast<DWORD>(buf.size() * sizeof(std::uint64_t));
  }
  return core::falha("GetExtendedTcpTable: a tabela mudou de tamanho a cada leitura");
}

// The rows of a table, never past what the buffer holds.
template <typename Tabela, typename Linha>
std::span<const Linha> linhas(const Memoria& m) {
  const std::size_t bytes = m.size() * sizeof(std::uint64_t);
  if (bytes < offsetof(Tabela, table)) return {};
  const auto* t = reinterpret_cast<const Tabela*>(m.data());
  const std::size_t cabem = (bytes - offsetof(Tabela, table)) / sizeof(Linha);
  return {t->table, std::min<std::size_t>(t->dwNumEntries, cabem)};
}

// The process owning the socket whose local end is `doPar` and remote end
// `nosso`, or nothing when there is no such row.
std::optional<DWORD> pidNaTabela(const Memoria& m, const Ponta& doPar, const Ponta& nosso) {
  if (doPar.familia == AF_INET) {
    for (const auto& l : linhas<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(m)) {
      if (std::memcmp(&l.dwLocalAddr, doPar.endereco.data(), 4) == 0 &&
          portaDaLinha(l.dwLocalPort) == doPar.porta &&
          std::memcmp(&l.dwRemoteAddr, nosso.endereco.data(), 4) == 0 &&
          portaDaLinha(l.dwRemotePort) == nosso.porta) {
        return l.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  for (const auto& l : linhas<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(m)) {
    if (std::memcmp(l.ucLocalAddr, doPar.endereco.data(), 16) == 0 &&
        portaDaLinha(l.dwLocalPort) == doPar.porta &&
        std::memcmp(l.ucRemoteAddr, nosso.endereco.data(), 16) == 0 &&
        portaDaLinha(l.dwRemotePort) == nosso.porta) {
      return l.dwOwningPid;
    }
  }
  return std::nullopt;
}

// An IPv4 peer may be an IPv4 socket or a dual-stack IPv6 one.
core::Resultado<DWORD> pidDoPar(const Ponta& doPar, const Ponta& nosso) {
  if (doPar.familia == AF_INET) {
    const Memoria t = TRY(tabelaTcp(AF_INET));
    if (const auto pid = pidNaTabela(t, doPar, nosso)) return *pid;
  }
  const Memoria t6 = TRY(tabelaTcp(AF_INET6));
  if (const auto pid = pidNaTabela(t6, mapeada(doPar), mapeada(nosso))) return *pid;
  return std::unexpected(naoEncontrado());
}

// The TOKEN_USER of a process's token.
core::Resultado<Memoria> usuarioDe(HANDLE processo, std::string_view quem) {
  HANDLE bruto = nullptr;
  if (!OpenProcessToken(processo, TOKEN_QUERY, &bruto)) {
    return std::unexpected(deWindows(GetLastError(), "OpenProcessToken", quem));
  }
  const Handle token(bruto);
  DWORD tamanho = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &tamanho);
  if (tamanho < sizeof(TOKEN_USER)) {
    return std::unexpected(deWindows(GetLastError(), "GetTokenInformation", quem));
  }
  Memoria buf((tamanho + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), tamanho, &tamanho)) {
    return std::unexpected(deWindows(GetLastError(), "GetTokenInformation", quem));
  }
  return buf;
}

PSID sidDe(const Memoria& usuario) {
  return reinterpret_cast<const TOKEN_USER*>(usuario.data())->User.Sid;
}

core::Resultado<std::string> textoDoSid(PSID sid) {
  wchar_t* bruto = nullptr;
  if (!ConvertSidToStringSidW(sid, &bruto)) {
    return std::unexpected(deWindows(GetLastError(), "ConvertSidToStringSidW"));
  }
  const std::unique_ptr<wchar_t, LiberarLocal> texto(bruto);
  return deUtf16(texto.get());
}

}  // namespace

core::Resultado<DonoDoPar> donoNoSistema(const tcp::endpoint& local, const tcp::endpoint& remoto) {
  const auto [nosso, doPar] = TRY(pontas(local, remoto));

  const DWORD pid = TRY(pidDoPar(doPar, nosso));
  // Time-wait rows and sockets no process holds any more report pid 0.
  if (pid == 0) return std::unexpected(semProcesso());

  const std::string quem = fmt::format("pid {}", pid);
  const Handle processo(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!processo) return std::unexpected(deWindows(GetLastError(), "OpenProcess", quem));
  const Memoria doDono = TRY(usuarioDe(processo.get(), quem));
  const Memoria nossoUsuario = TRY(usuarioDe(GetCurrentProcess(), "deste processo"));

  DonoDoPar d;
  d.id = TRY(textoDoSid(sidDe(doDono)));
  d.mesmoUsuario = EqualSid(sidDe(doDono), sidDe(nossoUsuario)) != FALSE;
  return d;
}

}  // namespace orvalis::platform::internal
