// Starts a program with a chosen environment and collects its standard error,
// for black-box tests of the built executable (POSIX only), and polls a
// condition with a time limit.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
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
