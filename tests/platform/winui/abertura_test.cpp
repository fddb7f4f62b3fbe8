// The openers start xdg-open by name: only from a folder on PATH that no other
// user could have put it in.
#include "platform/winui/abertura.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "comum/pasta_temporaria.hpp"

namespace orvalis::platform::winui {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOutroUsuario = 65534;

// An xdg-open that appends "<its own path> <argument>" to `registro` and opens nothing.
std::string falso(const std::string& registro) {
  return "#!/bin/sh\nprintf '%s %s\\n' \"$0\" \"$1\" >> '" + registro + "'\n";
}

// Waits up to 20 s for the started program to have written its line.
std::string esperarRegistro(const std::string& registro) {
  for (int i = 0; i < 2000; ++i) {
    if (std::filesystem::exists(registro)) {
      std::string r = teste::lerTudo(registro);
      if (!r.empty() && r.back() == '\n') return r;
    }
    std::this_thread::sleep_for(10ms);
  }
  return teste::lerTudo(registro);
}

class Abertura : public ::testing::Test {
 protected:
  ~Abertura() override { std::filesystem::current_path(original_); }

  // A folder `nome` holding an xdg-open, with the modes and owners given.
  std::string plantar(const std::string& nome, mode_t modoPasta, mode_t modoArquivo,
                      bool pastaAlheia = false, bool arquivoAlheio = false) {
    const std::string pasta = pasta_ / nome;
    std::filesystem::create_directory(pasta);
    const std::string programa = pasta + "/xdg-open";
    teste::gravarTudo(programa, falso(registro_));
    EXPECT_EQ(::chmod(programa.c_str(), modoArquivo), 0);
    EXPECT_EQ(::chmod(pasta.c_str(), modoPasta), 0);
    if (arquivoAlheio) {
      EXPECT_EQ(::chown(programa.c_str(), kOutroUsuario, kOutroUsuario), 0);
    }
    if (pastaAlheia) {
      EXPECT_EQ(::chown(pasta.c_str(), kOutroUsuario, kOutroUsuario), 0);
    }
    return pasta;
  }

  teste::PastaTemporaria pasta_;
  const std::string registro_ = pasta_ / "registro";
  const std::filesystem::path original_ = std::filesystem::current_path();
};

TEST_F(Abertura, ProgramaPlantadoNoPathEPassadoAdiante) {
  const std::string boa = plantar("boa", 0755, 0755);
  struct Caso {
    const char* nome;
    mode_t modoPasta;
    mode_t modoArquivo;
    bool pastaAlheia;
    bool arquivoAlheio;
    // The PATH entry, relative to the planted folder (the current one), when not absolute.
    const char* relativa;
  } const casos[] = {
      {"entrada .", 0755, 0755, false, false, "."},
      {"entrada vazia", 0755, 0755, false, false, ""},
      {"entrada relativa", 0755, 0755, false, false, "../plantada"},
      {"pasta gravável por todos, como /tmp", 01777, 0755, false, false, nullptr},
      {"pasta gravável pelo grupo", 0775, 0755, false, false, nullptr},
      {"arquivo gravável pelo grupo", 0755, 0775, false, false, nullptr},
      {"arquivo gravável por outros", 0755, 0757, false, false, nullptr},
      {"arquivo de outro usuário", 0755, 0755, false, true, nullptr},
      {"pasta de outro usuário", 0755, 0755, true, false, nullptr},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    if ((c.pastaAlheia || c.arquivoAlheio) && ::geteuid() != 0) continue;  // chown needs root
    std::filesystem::remove_all(pasta_ / "plantada");
    std::filesystem::remove(registro_);
    const std::string plantada =
        plantar("plantada", c.modoPasta, c.modoArquivo, c.pastaAlheia, c.arquivoAlheio);
    std::filesystem::current_path(plantada);
    const std::string entrada = c.relativa != nullptr ? c.relativa : plantada;
    teste::VariavelDeAmbiente path("PATH", entrada + ":" + boa);

    EXPECT_TRUE(abrirPasta("/uma/pasta"));
    EXPECT_EQ(esperarRegistro(registro_), boa + "/xdg-open /uma/pasta\n");

    // With nothing else on PATH, nothing runs: as when xdg-open is not installed.
    std::filesystem::remove(registro_);
    teste::VariavelDeAmbiente so("PATH", entrada);
    const auto r = abrirURL("https://127.0.0.1:1/");
    EXPECT_EQ(r ? esperarRegistro(registro_) : r.error().mensagem(),
              "fork/exec xdg-open: no such file or directory");
    std::filesystem::current_path(original_);
  }

  // The good one, after a folder without it, runs with the address as it is.
  std::filesystem::remove(registro_);
  std::filesystem::create_directory(pasta_ / "vazia");
  teste::VariavelDeAmbiente path("PATH", (pasta_ / "vazia") + ":" + boa);
  ASSERT_TRUE(abrirURL("https://127.0.0.1:47100/?a=1 b"));
  EXPECT_EQ(esperarRegistro(registro_), boa + "/xdg-open https://127.0.0.1:47100/?a=1 b\n");
}

// A folder that another user can swap is passed over however it is reached, and
// a link is followed to where it leads now; what xdg-open starts by name in turn
// is looked up in the trusted folders only.
TEST_F(Abertura, PastaQueOutroUsuarioTrocaEPassadaAdiante) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  const std::string boa = plantar("boa", 0755, 0755);
  const std::string alheia = plantar("alheia", 0755, 0755, true, false);
  // A folder of ours with an xdg-open, inside a folder of another user's.
  const std::string sob = alheia + "/sob";
  std::filesystem::create_directory(sob);
  teste::gravarTudo(sob + "/xdg-open", falso(registro_));
  ASSERT_EQ(::chmod((sob + "/xdg-open").c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(alheia, pasta_ / "para_alheia");
  std::filesystem::create_directory_symlink(boa, alheia + "/para_boa");
  struct Caso {
    const char* nome;
    std::string entrada;
    std::string executado;  // the xdg-open that must run
  } const casos[] = {
      {"ligação para uma pasta de outro usuário", pasta_ / "para_alheia", boa},
      {"pasta sob uma pasta de outro usuário", sob, boa},
      {"ligação que outro usuário pode trocar, hoje para a pasta boa", alheia + "/para_boa", boa},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    std::filesystem::remove(registro_);
    teste::VariavelDeAmbiente path("PATH", c.entrada + ":" + boa);
    EXPECT_TRUE(abrirPasta("/uma/pasta"));
    EXPECT_EQ(esperarRegistro(registro_), c.executado + "/xdg-open /uma/pasta\n");
  }

  // The PATH xdg-open gets: the trusted folders only, spelled without links.
  const std::string mostra = pasta_ / "mostra";
  std::filesystem::create_directory(mostra);
  teste::gravarTudo(mostra + "/xdg-open",
                    "#!/bin/sh\nprintf '%s\\n' \"$PATH\" >> '" + registro_ + "'\n");
  ASSERT_EQ(::chmod((mostra + "/xdg-open").c_str(), 0755), 0);
  const std::string gravavel = plantar("gravavel", 01777, 0755);
  std::filesystem::remove(registro_);
  teste::VariavelDeAmbiente path("PATH", gravavel + ":" + mostra + ":relativa:" + alheia + ":" +
                                             (pasta_ / "para_alheia") + ":" + alheia + "/para_boa");
  ASSERT_TRUE(abrirURL("https://127.0.0.1:47100/"));
  EXPECT_EQ(esperarRegistro(registro_), mostra + ":" + boa + "\n");
}

}  // namespace
}  // namespace orvalis::platform::winui
