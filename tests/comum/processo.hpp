// Starts a program with a chosen environment and collects its standard error,
// for black-box tests of the built executable, and polls a condition with a
// time limit.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace orvalis::teste {

#ifndef _WIN32
class Processo {
 public:
  // `ambiente` replaces or adds variables over the test's own environment;
  // an empty value removes the variable.
  Processo(const std::string& programa, const std::map<std::string, std::string>& ambiente) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string s(*e);
      const auto igual = s.find('=');
      if (igual != std::string::npos) env[s.substr(0, igual)] = s.substr(igual + 1);
    }
    for (const auto& [k, v] : ambiente) {
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    std::vector<std::string> linhas;
    for (const auto& [k, v] : env) linhas.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& l : linhas) envp.push_back(l.data());
    envp.push_back(nullptr);

    int canal[2];
    if (::pipe2(canal, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_adddup2(&acoes, canal[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&acoes, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string prog = programa;
    char* argv[] = {prog.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), &acoes, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&acoes);
    ::close(canal[1]);
    erroFd_ = canal[0];
  }

  ~Processo() {
    if (pid_ > 0 && !codigo_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (erroFd_ >= 0) ::close(erroFd_);
  }
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;

  bool iniciou() const { return pid_ > 0; }
  void sinalizar(int sinal) const { ::kill(pid_, sinal); }

  // Waits for the end (up to `limite`) and returns the exit code, or -1 when
  // killed by a signal, or nullopt when still running.
  std::optional<int> esperar(std::chrono::milliseconds limite = std::chrono::seconds(30)) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (!codigo_) {
      drenar(10);
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        codigo_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > fim) return std::nullopt;
    }
    drenar(0);
    return codigo_;
  }

  // Everything written to standard error so far.
  const std::string& erroPadrao() {
    drenar(0);
    return erro_;
  }

 private:
  void drenar(int esperaMs) {
    pollfd p{erroFd_, POLLIN, 0};
    while (::poll(&p, 1, esperaMs) > 0) {
      char buf[4096];
      const ssize_t n = ::read(erroFd_, buf, sizeof buf);
      if (n <= 0) break;
      erro_.append(buf, static_cast<std::size_t>(n));
      esperaMs = 0;
    }
  }

  pid_t pid_ = -1;
  int erroFd_ = -1;
  std::string erro_;
  std::optional<int> codigo_;
};
#else
// The same on Windows, where a program is started with CreateProcessW and its
// standard error is a pipe; there are no signals to send it.
class Processo {
 public:
  Processo(const std::string& programa, const std::map<std::string, std::string>& ambiente) {
    std::map<std::wstring, std::wstring> env;
    if (wchar_t* bloco = GetEnvironmentStringsW()) {
      for (const wchar_t* e = bloco; *e != L'\0'; e += wcslen(e) + 1) {
        const std::wstring s(e);
        // "=C:=C:\..." entries keep the drives' folders: a name may start with '='.
        const auto igual = s.find(L'=', 1);
        if (igual != std::wstring::npos) env[s.substr(0, igual)] = s.substr(igual + 1);
      }
      FreeEnvironmentStringsW(bloco);
    }
    for (const auto& [k, v] : ambiente) {
      if (v.empty()) {
        env.erase(largo(k));
      } else {
        env[largo(k)] = largo(v);
      }
    }
    std::wstring bloco;
    for (const auto& [k, v] : env) bloco += k + L"=" + v + L'\0';
    bloco += L'\0';

    SECURITY_ATTRIBUTES herdavel{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE escrita = nullptr;
    if (!CreatePipe(&erro_h_, &escrita, &herdavel, 0)) std::abort();
    SetHandleInformation(erro_h_, HANDLE_FLAG_INHERIT, 0);
    HANDLE nulo = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &herdavel,
                              OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW inicio{};
    inicio.cb = sizeof inicio;
    inicio.dwFlags = STARTF_USESTDHANDLES;
    inicio.hStdInput = nulo;
    inicio.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    inicio.hStdError = escrita;
    const std::wstring aplicativo = largo(programa);
    std::wstring linha = L"\"" + aplicativo + L"\"";
    PROCESS_INFORMATION info{};
    if (CreateProcessW(aplicativo.c_str(), linha.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, bloco.data(), nullptr, &inicio, &info)) {
      CloseHandle(info.hThread);
      processo_ = info.hProcess;
    }
    CloseHandle(escrita);
    if (nulo != INVALID_HANDLE_VALUE) CloseHandle(nulo);
  }

  ~Processo() {
    if (processo_ != nullptr) {
      if (!codigo_) {
        TerminateProcess(processo_, 1);
        WaitForSingleObject(processo_, INFINITE);
      }
      CloseHandle(processo_);
    }
    CloseHandle(erro_h_);
  }
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;

  bool iniciou() const { return processo_ != nullptr; }

  // Waits for the end (up to `limite`) and returns the exit code, or nullopt
  // when still running.
  std::optional<int> esperar(std::chrono::milliseconds limite = std::chrono::seconds(30)) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (!codigo_) {
      drenar(10);
      if (WaitForSingleObject(processo_, 0) == WAIT_OBJECT_0) {
        DWORD codigo = 0;
        GetExitCodeProcess(processo_, &codigo);
        codigo_ = static_cast<int>(codigo);
        break;
      }
      if (std::chrono::steady_clock::now() > fim) return std::nullopt;
    }
    drenar(0);
    return codigo_;
  }

  // Everything written to standard error so far.
  const std::string& erroPadrao() {
    drenar(0);
    return erro_;
  }

 private:
  static std::wstring largo(const std::string& s) {
    std::wstring w(static_cast<std::size_t>(MultiByteToWideChar(
                       CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0)),
                   L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                        static_cast<int>(w.size()));
    return w;
  }

  // Reads what the pipe holds; with nothing there, waits `esperaMs` once.
  void drenar(int esperaMs) {
    for (;;) {
      DWORD disponivel = 0;
      if (!PeekNamedPipe(erro_h_, nullptr, 0, nullptr, &disponivel, nullptr)) return;
      if (disponivel == 0) {
        if (esperaMs > 0) Sleep(static_cast<DWORD>(std::exchange(esperaMs, 0)));
        if (!PeekNamedPipe(erro_h_, nullptr, 0, nullptr, &disponivel, nullptr) || disponivel == 0) {
          return;
        }
      }
      char buf[4096];
      DWORD n = 0;
      if (!ReadFile(erro_h_, buf, std::min<DWORD>(disponivel, sizeof buf), &n, nullptr) || n == 0) {
        return;
      }
      erro_.append(buf, n);
    }
  }

  HANDLE processo_ = nullptr;
  HANDLE erro_h_ = nullptr;
  std::string erro_;
  std::optional<int> codigo_;
};
#endif

// Polls `condicao` until it holds or `limite` passes.
inline bool aguardar(const std::function<bool()>& condicao,
                     std::chrono::milliseconds limite = std::chrono::seconds(30)) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!condicao()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace orvalis::teste
