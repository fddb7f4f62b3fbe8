// A program that updates itself for real: started by the test from a copy in
// a temporary folder, it checks the manifest named by ORVALIS_TESTE_MANIFESTO
// and applies it, which ends it; the copy it starts instead finds its
// predecessor, removes the ".old" file and writes "sucessor.txt" in its
// working folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "update/update.hpp"

namespace update = orvalis::update;

int main() {
  update::Opcoes opcoes;
  if (const char* ca = std::getenv("ORVALIS_TESTE_CA")) opcoes.arquivoCA = ca;
  update::LimparArquivosOrfãos(opcoes);

  if (const auto predecessor = update::PredecessorEmEncerramento()) {
    std::ofstream("sucessor.tmp") << "predecessor=" << *predecessor << "\n";
    return std::rename("sucessor.tmp", "sucessor.txt") == 0 ? 0 : 1;
  }

  // Beside the executable: this first process runs in the test's folder.
  const auto exe = orvalis::platform::caminhoExecutavel();
  if (!exe) return 4;
  std::ofstream(*exe + ".primeiro") << "pid=" << ::getpid() << "\n";
  const char* manifesto = std::getenv("ORVALIS_TESTE_MANIFESTO");
  auto info =
      update::Verificar(manifesto != nullptr ? manifesto : "", update::VersaoAgente, opcoes);
  if (!info || !*info) {
    std::fprintf(stderr, "nada a aplicar: %s\n",
                 info ? "sem versão nova" : info.error().mensagem().c_str());
    return 2;
  }
  const auto r = update::Aplicar(**info, opcoes);
  std::fprintf(stderr, "Aplicar voltou: %s\n", r ? "sem erro" : r.error().mensagem().c_str());
  return 3;
}
