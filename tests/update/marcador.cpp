// A program for the update tests to swap in: it writes what it was started
// with to "marcador.txt" in its working folder, through a rename so that the
// file appears whole.
#ifndef _WIN32
#include <dirent.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char**) {
  std::string s = "argc=" + std::to_string(argc) + "\n";
  char pasta[4096] = {};
  if (::getcwd(pasta, sizeof pasta) != nullptr) s += std::string("pasta=") + pasta + "\n";
  const char* sucessor = std::getenv("ORVALIS_SUCESSOR_DE");
  s += std::string("sucessor=") + (sucessor != nullptr ? sucessor : "") + "\n";
  const char* herdada = std::getenv("ORVALIS_TESTE_HERDADA");
  s += std::string("herdada=") + (herdada != nullptr ? herdada : "") + "\n";
  s += "descritores=";
#ifndef _WIN32
  // Windows has no such listing; the handles a child inherits are the ones
  // CreateProcess is told to pass.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d))
        s += std::string(e->d_name) + ",";
    }
    ::closedir(d);
  }
#endif
  s += "\n";
  std::FILE* f = std::fopen("marcador.tmp", "wb");
  if (f == nullptr) return 1;
  std::fputs(s.c_str(), f);
  std::fclose(f);
  return std::rename("marcador.tmp", "marcador.txt") == 0 ? 0 : 1;
}
