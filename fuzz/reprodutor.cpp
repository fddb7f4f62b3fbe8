// A fuzz target's main without libFuzzer: every file named on the command line,
// and every regular file in each folder named (in name order), goes once through
// LLVMFuzzerTestOneInput. libFuzzer's options (-runs=0, ...) are skipped, so the
// same command replays a corpus under both. The test build links it into every
// target with g++: the targets keep compiling against the libraries, and their
// seeds keep passing under AddressSanitizer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho);
// Only some targets set themselves up before the first input.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  namespace fs = std::filesystem;
  std::vector<fs::path> entradas;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argumento = argv[i];
    if (argumento.starts_with('-')) continue;
    std::error_code erro;
    if (!fs::is_directory(argumento, erro)) {
      entradas.emplace_back(argumento);
      continue;
    }
    std::vector<fs::path> pasta;
    for (const auto& e : fs::directory_iterator(argumento)) {
      if (e.is_regular_file()) pasta.push_back(e.path());
    }
    std::sort(pasta.begin(), pasta.end());
    entradas.insert(entradas.end(), pasta.begin(), pasta.end());
  }
  // Nothing to run is a fault of whoever made the inputs, not a pass.
  if (entradas.empty()) {
    std::fprintf(stderr, "uso: %s arquivo-ou-pasta... (nenhuma entrada encontrada)\n", argv[0]);
    return 2;
  }
  for (const auto& caminho : entradas) {
    std::ifstream arquivo(caminho, std::ios::binary);
    if (!arquivo) {
      std::fprintf(stderr, "não foi possível ler %s\n", caminho.c_str());
      return 1;
    }
    const std::vector<char> lido{std::istreambuf_iterator<char>(arquivo), {}};
    std::vector<std::uint8_t> dados(lido.begin(), lido.end());
    LLVMFuzzerTestOneInput(dados.data(), dados.size());
  }
  std::fprintf(stderr, "%zu entrada(s) executada(s)\n", entradas.size());
  return 0;
}
