#include "platform/autostart/autostart.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/pasta_temporaria.hpp"
#include "comum/processo.hpp"
#include "platform/processo/processo.hpp"

namespace orvalis::platform::autostart {
namespace {

using teste::gravarTudo;
using teste::lerTudo;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The system's registration, which every test here exercises.
platform::autostart::Api& sistema() { return platform::autostart::DoSistema(); }

#ifdef _WIN32
// The current user's registry hive, for this process only, is a fresh key of
// its own: the Run key the back end writes is never the user's.
class AutostartWindowsTest : public ::testing::Test {
 protected:
  AutostartWindowsTest() {
    nome_ = L"Software\\OrvalisTeste\\" + std::to_wstring(std::random_device{}());
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, nome_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &raiz_, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, raiz_), ERROR_SUCCESS);
  }
  ~AutostartWindowsTest() override {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(raiz_);
    RegDeleteTreeW(HKEY_CURRENT_USER, nome_.c_str());
  }

  // The value under the Run key: its type and bytes, or nullopt when absent.
  struct Valor {
    DWORD tipo;
    std::wstring texto;  // the bytes as UTF-16, terminator included
  };
  std::optional<Valor> lerValor() const {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    DWORD tipo = 0, tamanho = 0;
    std::optional<Valor> v;
    if (RegQueryValueExW(h, L"OrvalisAssinador", nullptr, &tipo, nullptr, &tamanho) ==
        ERROR_SUCCESS) {
      std::wstring texto(tamanho / sizeof(wchar_t), L'\0');
      RegQueryValueExW(h, L"OrvalisAssinador", nullptr, &tipo,
                       reinterpret_cast<BYTE*>(texto.data()), &tamanho);
      v = Valor{tipo, texto};
    }
    RegCloseKey(h);
    return v;
  }
  void gravarValor(DWORD tipo, const void* dados, DWORD tamanho) const {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h,
                              nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(
        RegSetValueExW(h, L"OrvalisAssinador", 0, tipo, static_cast<const BYTE*>(dados), tamanho),
        ERROR_SUCCESS);
    RegCloseKey(h);
  }
  bool runExiste() const {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
  }

  static constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

 private:
  std::wstring nome_;
  HKEY raiz_ = nullptr;
};

TEST_F(AutostartWindowsTest, HabilitarDuasVezesDeixaUmValorIgual) {
  EXPECT_FALSE(sistema().EstaHabilitado());
  ASSERT_TRUE(sistema().Habilitar());
  const auto primeiro = lerValor();
  ASSERT_TRUE(sistema().Habilitar());
  ASSERT_TRUE(primeiro);
  EXPECT_EQ(lerValor()->texto, primeiro->texto);
  EXPECT_TRUE(sistema().EstaHabilitado());

  // The executable's path, quoted, as REG_SZ with its terminator.
  const std::string exe = platform::caminhoExecutavel().value();
  const std::filesystem::path caminho(
      std::u8string(reinterpret_cast<const char8_t*>(exe.data()), exe.size()));
  EXPECT_EQ(primeiro->tipo, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(primeiro->texto, L"\"" + caminho.wstring() + L"\"" + std::wstring(1, L'\0'));

  ASSERT_TRUE(sistema().Desabilitar());
  EXPECT_FALSE(sistema().EstaHabilitado());
  EXPECT_FALSE(lerValor());
  EXPECT_TRUE(sistema().Desabilitar()) << "nothing registered is success";
}

TEST_F(AutostartWindowsTest, QuandoOValorContaComoPresente) {
  const auto texto = [](std::wstring_view t, bool terminador = true) {
    std::string b(reinterpret_cast<const char*>(t.data()), t.size() * sizeof(wchar_t));
    if (terminador) b.append(sizeof(wchar_t), '\0');
    return b;
  };
  const DWORD numero = 1;
  const struct {
    const char* nome;
    std::optional<DWORD> tipo;  // nullopt: no value
    std::string bytes;
    bool presente;
  } casos[] = {
      {"sem valor", std::nullopt, "", false},
      {"caminho entre aspas", REG_SZ, texto(L"\"C:\\Programas\\a b\\x.exe\""), true},
      {"outro programa com argumentos", REG_SZ, texto(L"C:\\outro.exe --flag"), true},
      {"REG_EXPAND_SZ", REG_EXPAND_SZ, texto(L"%ProgramFiles%\\x.exe"), true},
      {"sem terminador", REG_SZ, texto(L"C:\\x.exe", false), true},
      {"texto vazio", REG_SZ, texto(L""), false},
      {"sem bytes", REG_SZ, "", false},
      {"REG_DWORD", REG_DWORD, std::string(reinterpret_cast<const char*>(&numero), sizeof numero),
       false},
      {"REG_MULTI_SZ", REG_MULTI_SZ, texto(L"C:\\x.exe") + texto(L""), false},
      {"REG_BINARY", REG_BINARY, texto(L"C:\\x.exe"), false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    ASSERT_TRUE(sistema().Desabilitar());
    if (c.tipo) gravarValor(*c.tipo, c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
    EXPECT_EQ(sistema().EstaHabilitado(), c.presente);
  }
}

TEST_F(AutostartWindowsTest, HabilitarSubstituiOValorDeOutroTipo) {
  const DWORD numero = 7;
  gravarValor(REG_DWORD, &numero, sizeof numero);
  ASSERT_FALSE(sistema().EstaHabilitado());
  ASSERT_TRUE(sistema().Habilitar());
  EXPECT_TRUE(sistema().EstaHabilitado());
  EXPECT_EQ(lerValor()->tipo, static_cast<DWORD>(REG_SZ));
}

TEST_F(AutostartWindowsTest, DesabilitarSemChaveNaoCriaNada) {
  ASSERT_FALSE(runExiste());
  ASSERT_TRUE(sistema().Desabilitar());
  EXPECT_FALSE(runExiste());
  EXPECT_FALSE(sistema().EstaHabilitado());
}
#else
// The registration's folder under a temporary XDG_CONFIG_HOME, never the user's.
class AutostartXdgTest : public ::testing::Test {
 protected:
  std::vector<std::string> arquivosNaPasta() const {
    std::vector<std::string> nomes;
    for (const auto& e : std::filesystem::directory_iterator(pasta)) {
      nomes.push_back(e.path().filename().string());
    }
    return nomes;
  }

  teste::PastaTemporaria raiz;
  teste::VariavelDeAmbiente xdg{"XDG_CONFIG_HOME", raiz / "xdg"};
  teste::VariavelDeAmbiente home{"HOME", raiz / "home"};
  std::string pasta = raiz / "xdg/autostart";
  std::string entrada = pasta + "/OrvalisAssinador.desktop";
};

TEST_F(AutostartXdgTest, HabilitarDuasVezesDeixaUmaEntradaIgual) {
  EXPECT_FALSE(sistema().EstaHabilitado());
  ASSERT_TRUE(sistema().Habilitar());
  const std::string primeira = lerTudo(entrada);
  ASSERT_TRUE(sistema().Habilitar());
  EXPECT_EQ(lerTudo(entrada), primeira);
  EXPECT_EQ(arquivosNaPasta(), std::vector<std::string>{"OrvalisAssinador.desktop"})
      << "no temporary file is left behind";
  EXPECT_TRUE(sistema().EstaHabilitado());

  const std::string exe = platform::caminhoExecutavel().value();
  EXPECT_EQ(primeira,
            "[Desktop Entry]\nType=Application\nName=Assinador Orvalis\nExec=\"" + exe + "\"\n");
  EXPECT_EQ(teste::permissoes(pasta), 0700u);
  EXPECT_EQ(teste::permissoes(entrada), 0644u);

  ASSERT_TRUE(sistema().Desabilitar());
  EXPECT_FALSE(sistema().EstaHabilitado());
  EXPECT_TRUE(arquivosNaPasta().empty());
  EXPECT_TRUE(sistema().Desabilitar()) << "nothing registered is success";
}

TEST_F(AutostartXdgTest, HabilitarSubstituiUmaEntradaOcultaOuAlheia) {
  std::filesystem::create_directories(pasta);
  gravarTudo(entrada, "[Desktop Entry]\nExec=/outro\nHidden=true\nX-Extra=1\n");
  ASSERT_FALSE(sistema().EstaHabilitado());
  ASSERT_TRUE(sistema().Habilitar());
  EXPECT_TRUE(sistema().EstaHabilitado());
  EXPECT_EQ(lerTudo(entrada).find("Hidden"), std::string::npos);
}

TEST_F(AutostartXdgTest, QuandoAEntradaContaComoPresente) {
  const struct {
    const char* nome;
    std::optional<std::string> conteudo;  // nullopt: no file
    bool presente;
  } casos[] = {
      {"sem arquivo", std::nullopt, false},
      {"entrada completa", "[Desktop Entry]\nType=Application\nExec=\"/opt/a b/x\"\n", true},
      {"outro programa", "[Desktop Entry]\nExec=/usr/bin/outro --flag\n", true},
      {"espaços em volta do =", "[Desktop Entry]\nExec = /x\n", true},
      {"quebras CRLF", "[Desktop Entry]\r\nExec=/x\r\n", true},
      {"Hidden=false", "[Desktop Entry]\nExec=/x\nHidden=false\n", true},
      {"Hidden=true", "[Desktop Entry]\nExec=/x\nHidden=true\n", false},
      {"Hidden = true antes do Exec", "[Desktop Entry]\nHidden = true\nExec=/x\n", false},
      {"Exec vazio", "[Desktop Entry]\nType=Application\nExec=\n", false},
      {"Exec só com espaços", "[Desktop Entry]\nExec=   \n", false},
      {"sem Exec", "[Desktop Entry]\nType=Application\nName=x\n", false},
      {"Exec só em outro grupo", "[Desktop Entry]\nName=x\n[Desktop Action a]\nExec=/x\n", false},
      {"Hidden só em outro grupo", "[Desktop Entry]\nExec=/x\n[Outro]\nHidden=true\n", true},
      {"Exec comentado", "[Desktop Entry]\n#Exec=/x\n", false},
      {"arquivo vazio", "", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    std::filesystem::remove_all(pasta);
    std::filesystem::create_directories(pasta);
    if (c.conteudo) gravarTudo(entrada, *c.conteudo);
    EXPECT_EQ(sistema().EstaHabilitado(), c.presente);
  }
}

TEST_F(AutostartXdgTest, PastaDaEntrada) {
  const struct {
    std::optional<std::string> xdg, home;
    std::string pasta;  // relative to the temporary root
  } casos[] = {
      {raiz / "xdg", raiz / "home", "xdg/autostart"},
      {"relativo", raiz / "home", "home/.config/autostart"},
      {std::nullopt, raiz / "home", "home/.config/autostart"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.pasta);
    teste::VariavelDeAmbiente x{"XDG_CONFIG_HOME", c.xdg}, h{"HOME", c.home};
    ASSERT_TRUE(sistema().Habilitar());
    EXPECT_TRUE(std::filesystem::is_regular_file(raiz / c.pasta + "/OrvalisAssinador.desktop"));
    EXPECT_TRUE(sistema().EstaHabilitado());
    ASSERT_TRUE(sistema().Desabilitar());
    EXPECT_FALSE(std::filesystem::exists(raiz / c.pasta + "/OrvalisAssinador.desktop"));
  }
}

TEST_F(AutostartXdgTest, DesabilitarSemPastaNaoCriaNada) {
  ASSERT_TRUE(sistema().Desabilitar());
  EXPECT_FALSE(std::filesystem::exists(raiz / "xdg"));
  EXPECT_FALSE(sistema().EstaHabilitado());
}

TEST_F(AutostartXdgTest, FalhasTrazemAFraseDaOperacao) {
  const struct {
    const char* nome;
    std::function<void()> preparar;
    std::string habilitar, desabilitar;  // regular expressions for the errors
  } casos[] = {
      {"autostart é um arquivo",
       [&] {
         std::filesystem::create_directories(raiz / "xdg");
         gravarTudo(pasta, "x");
       },
       "abrir chave de inicialização automática: mkdir .*/xdg/autostart: not a directory",
       "remover entrada de inicialização automática: unlink "
       ".*/xdg/autostart/OrvalisAssinador.desktop: not a directory"},
      {"a entrada é uma pasta com conteúdo",
       [&] { std::filesystem::create_directories(entrada + "/x"); },
       // A failed write is the system's error, without a phrase of its own.
       "rename .*/autostart/\\.OrvalisAssinador\\.desktop\\.[0-9]+-[0-9]+\\.tmp "
       ".*/autostart/OrvalisAssinador\\.desktop: is a directory",
       "remover entrada de inicialização automática: unlink "
       ".*/autostart/OrvalisAssinador.desktop: is a directory"},
      {"nem XDG_CONFIG_HOME nem HOME",
       [] {
         ::unsetenv("XDG_CONFIG_HOME");
         ::unsetenv("HOME");
       },
       "abrir chave de inicialização automática: neither \\$XDG_CONFIG_HOME nor \\$HOME are "
       "defined",
       "abrir chave de inicialização automática: neither \\$XDG_CONFIG_HOME nor \\$HOME are "
       "defined"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    teste::VariavelDeAmbiente x{"XDG_CONFIG_HOME", raiz / "xdg"}, h{"HOME", raiz / "home"};
    std::filesystem::remove_all(raiz / "xdg");
    c.preparar();
    auto h1 = sistema().Habilitar();
    ASSERT_FALSE(h1.has_value());
    EXPECT_THAT(h1.error().mensagem(), MatchesRegex(c.habilitar));
    auto d = sistema().Desabilitar();
    ASSERT_FALSE(d.has_value());
    EXPECT_THAT(d.error().mensagem(), MatchesRegex(c.desabilitar));
    EXPECT_FALSE(sistema().EstaHabilitado());
    if (std::filesystem::is_directory(pasta)) {
      EXPECT_EQ(arquivosNaPasta(), std::vector<std::string>{"OrvalisAssinador.desktop"})
          << "the temporary file is removed after a failed write";
    }
  }
}

TEST_F(AutostartXdgTest, PastaSemPermissaoDeEscrita) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  std::filesystem::create_directories(pasta);
  ::chmod(pasta.c_str(), 0500);
  auto r = sistema().Habilitar();
  ::chmod(pasta.c_str(), 0700);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().mensagem(), MatchesRegex("open .*\\.tmp: permission denied"));
}

// The id of a process that has ended and been reaped.
pid_t pidDeProcessoEncerrado() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A write cut short by the end of its process leaves its temporary file; the
// next start removes it unless its writer still runs (another session's agent).
TEST_F(AutostartXdgTest, LimparRestosTiraOsTemporariosDeEscritoresMortos) {
  std::filesystem::create_directories(pasta);
  const pid_t morto = pidDeProcessoEncerrado();
  const std::string vivo = std::to_string(::getppid());
  const std::string proprio = std::to_string(::getpid());
  const struct {
    std::string nome;
    bool fica;
  } casos[] = {
      {".OrvalisAssinador.desktop." + std::to_string(morto) + "-0.tmp", false},
      {".OrvalisAssinador.desktop." + std::to_string(morto) + "-17.tmp", false},
      {".OrvalisAssinador.desktop." + vivo + "-3.tmp", true},
      {".OrvalisAssinador.desktop." + proprio + "-0.tmp", true},
      {"OrvalisAssinador.desktop", true},
      {"outro.desktop", true},
      {".outro.desktop." + std::to_string(morto) + "-0.tmp", true},
      {".OrvalisAssinador.desktop." + std::to_string(morto) + "-.tmp", true},
      {".OrvalisAssinador.desktop." + std::to_string(morto) + ".tmp", true},
      {".OrvalisAssinador.desktop.x" + std::to_string(morto) + "-0.tmp", true},
      {".OrvalisAssinador.desktop." + std::to_string(morto) + "-0.tmp~", true},
  };
  for (const auto& c : casos) gravarTudo(pasta + "/" + c.nome, "[Desktop Entry]\nExec=/x\n");
  sistema().LimparRestos();
  for (const auto& c : casos) {
    EXPECT_EQ(std::filesystem::exists(pasta + "/" + c.nome), c.fica) << c.nome;
  }
  EXPECT_TRUE(sistema().EstaHabilitado());
}

TEST_F(AutostartXdgTest, LimparRestosSemPastaNaoCriaNada) {
  sistema().LimparRestos();
  EXPECT_FALSE(std::filesystem::exists(raiz / "xdg"));
}

TEST(AutostartXdg, ValorExecEntreAspasEEscapado) {
  const struct {
    const char* caminho;
    const char* valor;  // exactly as written after "Exec="
  } casos[] = {
      {"/opt/orvalis/orvalis-assinador", R"("/opt/orvalis/orvalis-assinador")"},
      {"/home/u/Meus Programas/orvalis", R"("/home/u/Meus Programas/orvalis")"},
      {"/home/u/ação/orvalis", R"("/home/u/ação/orvalis")"},
      // $, ", ` and \ take a backslash inside the quotes, and every backslash
      // is doubled again by the file's string escapes.
      {"/a/$HOME/x", R"("/a/\\$HOME/x")"},
      {"/a/\"q\"/x", R"("/a/\\"q\\"/x")"},
      {"/a/`id`/x", R"("/a/\\`id\\`/x")"},
      {"/a/b\\c", R"("/a/b\\\\c")"},
      {"/a/100%/x", R"("/a/100%%/x")"},
      {"/a/'s;&|<>*?#()~/x", R"("/a/'s;&|<>*?#()~/x")"},
      {"/a/b\nc\td", R"("/a/b\nc\td")"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caminho);
    EXPECT_EQ(platform::autostart::internal::valorExec(c.caminho), c.valor);
  }
}

// GLib's reader of desktop entries as an outside opinion on the quoting: each
// entry must start exactly the program it names. Where `gio` is missing, skipped.
TEST(AutostartXdg, GioIniciaOCaminhoQueAEntradaNomeia) {
  if (std::system("command -v gio > /dev/null 2>&1") != 0) GTEST_SKIP() << "gio not installed";
  teste::PastaTemporaria raiz;
  const std::string marca = raiz / "marca";
  const std::string entrada = raiz / "teste.desktop";
  for (const char* nome : {"simples", "Meus Programas", "din$ar", "as\"pas", "cra`se", "barra\\inv",
                           "it's & (x) ; #", "ação"}) {
    SCOPED_TRACE(nome);
    const std::string pasta = raiz / nome;
    std::filesystem::create_directories(pasta);
    const std::string programa = pasta + "/programa";
    gravarTudo(programa, "#!/bin/sh\nprintf '%s' \"$0\" > '" + marca + "'\n");
    ::chmod(programa.c_str(), 0755);
    gravarTudo(entrada, "[Desktop Entry]\nType=Application\nName=T\nExec=" +
                            platform::autostart::internal::valorExec(programa) + "\n");
    std::filesystem::remove(marca);
    const int r = std::system(("gio launch '" + entrada + "' > /dev/null 2>&1").c_str());
    if (r != 0 && std::string_view(nome) == "simples") GTEST_SKIP() << "gio cannot launch here";
    ASSERT_EQ(r, 0);
    EXPECT_TRUE(teste::aguardar([&] { return lerTudo(marca) == programa; })) << lerTudo(marca);
  }
}

#endif

}  // namespace
}  // namespace orvalis::platform::autostart
