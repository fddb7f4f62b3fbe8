/*
 * Drives the log class `Registro` end to end against real files in temporary folders and checks
 * what lands on disk or in the pre-start output. A test usually builds a `Bancada`, starts the log
 * with `iniciar()`, writes lines, calls `Fechar()` and only then reads the file, since a
 * background consumer does the writing. The small parsing helpers strip or check time stamps so
 * the remaining text can be compared exactly. Tests that need a full or pending queue close the
 * `Comporta` before starting the log, so the consumer stops ahead of its first removal. The last
 * test goes through the process-wide functions instead of an own instance.
 */
#include "logger/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "comum/pasta_temporaria.hpp"

namespace orvalis::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::system_clock;
using teste::PastaTemporaria;

// A zone three hours west of UTC, so a line stamped in UTC instead of local time
// shows; umask 0, so the modes seen are exactly the ones the log asks for.
class AmbienteFixo : public ::testing::Environment {
 public:
  // In the POSIX TZ form a positive offset lies west of Greenwich, so "+03" means UTC-3. The
  // explicit tzset matters because localtime_r is not required to reread TZ by itself.
  void SetUp() override {
#ifdef _WIN32
    // The C runtime reads the same "ORV+03" form; there is no umask to clear.
    ::_putenv_s("TZ", "ORV+03");
    ::_tzset();
#else
    ::setenv("TZ", "ORV+03", 1);
    ::tzset();
    ::umask(0);
#endif
  }
};
// The variable exists only so that the call runs during static initialization, before the tests
// start. GoogleTest takes ownership of the environment and deletes it, so nothing here may free
// it.
[[maybe_unused]] const auto* const kAmbiente =
    ::testing::AddGlobalTestEnvironment(new AmbienteFixo);

// Directory iteration order is unspecified; sorting lets callers compare with ElementsAre.
std::vector<std::string> nomesEm(const std::string& pasta) {
  std::vector<std::string> nomes;
  for (const auto& e : fs::directory_iterator(pasta)) nomes.push_back(e.path().filename().string());
  std::sort(nomes.begin(), nomes.end());
  return nomes;
}

// Pieces of `texto` between line feeds; the empty piece after the last one is dropped.
std::vector<std::string> linhas(std::string_view texto) {
  std::vector<std::string> r;
  while (!texto.empty()) {
    // Without a line feed, `fim` is npos: substr then takes the whole rest, and the prefix removed
    // must be the full size, because npos + 1 wraps to 0 and the loop would never end. "a\n\nb"
    // gives "a", "", "b". A last line gives the same piece with or without its line feed, so this
    // cannot show a missing terminator.
    const auto fim = texto.find('\n');
    r.emplace_back(texto.substr(0, fim));
    texto.remove_prefix(fim == std::string_view::npos ? texto.size() : fim + 1);
  }
  return r;
}

// True when `s` starts with the shape of `modelo`, where '9' stands for any digit.
bool temFormato(std::string_view s, std::string_view modelo) {
  // Also keeps `s[i]` in range below. A longer `s` is fine, since only the prefix is compared.
  if (s.size() < modelo.size()) return false;
  for (std::size_t i = 0; i < modelo.size(); ++i) {
    const bool ok = modelo[i] == '9' ? (s[i] >= '0' && s[i] <= '9') : s[i] == modelo[i];
    if (!ok) return false;
  }
  return true;
}

// 24 characters: a 23-character stamp plus the space after it. Tests cut the stamp at 23 and the
// text at 24, so those numbers must follow any change here.
constexpr std::string_view kFormatoArquivo = "9999-99-99 99:99:99.999 ";
// 20 characters: a 19-character stamp plus its space, with slashes and no milliseconds, so the two
// shapes never match each other.
constexpr std::string_view kFormatoPreInicio = "9999/99/99 99:99:99 ";

// The lines of a log file without their time stamps ("[INFO] mensagem"); a line
// whose stamp is malformed is kept whole so the comparison shows it.
std::vector<std::string> mensagens(std::string_view texto) {
  auto r = linhas(texto);
  for (auto& l : r) {
    if (temFormato(l, kFormatoArquivo)) l.erase(0, kFormatoArquivo.size());
  }
  return r;
}

// The C library's rendering of `t` in local time: the oracle for the log's own.
std::tm tmLocal(Clock::time_point t) {
  // Whether to_time_t rounds or truncates is left to the library. Flooring first pins the second,
  // so it agrees with the milliseconds that horaDoArquivo computes from the same floor.
  const std::time_t tt = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
#ifdef _WIN32
  ::localtime_s(&tm, &tt);
#else
  ::localtime_r(&tt, &tm);
#endif
  return tm;
}

// "YYYY-MM-DD HH:MM:SS.mmm", as a line in the file starts.
std::string horaDoArquivo(Clock::time_point t) {
  const std::tm tm = tmLocal(t);
  char buf[32];
  // strftime returns the length without the terminator, here 19, which is the count the string
  // constructor needs.
  std::string r(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
  // The difference to the floored second lies in [0, 1 s), so this gives 0 to 999; padding turns 7
  // ms into ".007".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      t - std::chrono::floor<std::chrono::seconds>(t));
  return r + fmt::format(".{:03}", ms.count());
}

// "YYYY/MM/DD HH:MM:SS", as a pre-start line starts.
std::string horaPreInicio(Clock::time_point t) {
  const std::tm tm = tmLocal(t);
  char buf[32];
  return {buf, std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm)};
}

// Holds the consumer in its first antesDeRetirar call while closed, so lines
// pile up in the queue; every later call passes.
class Comporta {
 public:
  // Must run before the log starts: a consumer that has already gone through `passar` is not
  // called back.
  void reter() {
    std::lock_guard t(mu_);
    aberta_ = false;
  }
  // Stays open until the next `reter`, so calling it again, as Bancada's destructor does, is
  // harmless.
  void abrir() {
    {
      std::lock_guard t(mu_);
      aberta_ = true;
    }
    mudou_.notify_all();
  }
  void passar() {
    std::unique_lock t(mu_);
    // Counted before the wait, so `esperarRetido` can see a consumer that is still blocked. One
    // condition variable serves both waits, hence notify_all and a predicate on each side.
    ++chamadas_;
    mudou_.notify_all();
    mudou_.wait(t, [this] { return aberta_; });
  }
  // Returns once the consumer is inside its first call.
  void esperarRetido() {
    std::unique_lock t(mu_);
    // The count is not reset, so this proves the consumer is held only if the gate was closed
    // before its first call.
    mudou_.wait(t, [this] { return chamadas_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable mudou_;
  bool aberta_ = true;  // guarded by mu_
  int chamadas_ = 0;    // guarded by mu_
};

// Keeps one entry for each call of the pre-start callback, so tests can check how the output was
// divided as well as its text. `textos` returns a copy, which the caller can walk without the
// lock.
class SaidaCapturada {
 public:
  void guardar(std::string_view s) {
    std::lock_guard t(mu_);
    textos_.emplace_back(s);
  }
  std::vector<std::string> textos() {
    std::lock_guard t(mu_);
    return textos_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> textos_;  // guarded by mu_
};

// A log with its folder, its pre-start output captured and its consumer
// controllable. The consumer is let go before the log is destroyed, so a failed
// assertion never leaves the destructor waiting for it.
struct Bancada {
  // Both callbacks capture `this`, so a Bancada must stay at its address; the declared destructor
  // and the unique_ptr member leave it neither movable nor copyable.
  Bancada()
      : registro(std::make_unique<Registro>(Opcoes{
            .saidaPreInicio = [this](std::string_view s) { saida.guardar(s); },
            .antesDeRetirar = [this] { comporta.passar(); },
        })) {}
  ~Bancada() {
    comporta.abrir();
    registro.reset();
  }

  Registro& log() { return *registro; }
  ::testing::AssertionResult iniciar() {
    // Carries the error text into the assertion, so a failed ASSERT_TRUE(b.iniciar()) says why the
    // log did not start.
    const auto r = registro->Iniciar(pasta.caminho());
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.error().mensagem();
  }
  std::string arquivo(std::string_view nome = "agente.log") const {
    return teste::lerTudo(pasta / nome);
  }

  // Declaration order matters: `registro` comes last, so it is built after, and would be destroyed
  // before, the folder, gate and capture that its callbacks and file depend on.
  PastaTemporaria pasta;
  Comporta comporta;
  SaidaCapturada saida;
  std::unique_ptr<Registro> registro;
};

using Escrita = std::function<void(Registro&)>;

TEST(Logger, LinhaDoArquivoTemHoraLocalNivelEMensagemIntacta) {
  struct Caso {
    Escrita escrever;
    std::string resto;  // what follows the time stamp
  };
  // Arguments are inserted as they are: "%s" and "{}" inside one are not formatted again. Control
  // characters come out as four visible characters, so "\\x0a" below is a backslash followed by
  // x0a, and the real line feed at the end is the log's own.
  const std::vector<Caso> casos = {
      {[](Registro& r) { r.Info("GET /status -> 15ms"); }, "[INFO] GET /status -> 15ms\n"},
      {[](Registro& r) { r.Info("{} {} -> {}ms", "POST", "/sign", 42); },
       "[INFO] POST /sign -> 42ms\n"},
      {[](Registro& r) { r.Warn("aviso"); }, "[WARN] aviso\n"},
      {[](Registro& r) { r.Error("falha: {}", "open x: permission denied"); },
       "[ERROR] falha: open x: permission denied\n"},
      {[](Registro& r) { r.Warn("{}", "primeira\nsegunda"); }, "[WARN] primeira\\x0asegunda\n"},
      {[](Registro& r) { r.Error("{}", "termina em quebra\n"); },
       "[ERROR] termina em quebra\\x0a\n"},
      {[](Registro& r) { r.Info("{}", ""); }, "[INFO] \n"},
      {[](Registro& r) { r.Info("{}", "ção %s %d {} \t\r"); }, "[INFO] ção %s %d {} \\x09\\x0d\n"},
  };

  Bancada b;
  ASSERT_TRUE(b.iniciar());
  // The two readings bracket every write. Plain string comparison orders the stamps because their
  // fields have fixed width and run from year to millisecond.
  const auto antes = horaDoArquivo(Clock::now());
  for (const auto& c : casos) c.escrever(b.log());
  const auto depois = horaDoArquivo(Clock::now());
  b.log().Fechar();

  const std::string texto = b.arquivo();
  std::size_t p = 0;
  // Walks the file by computed offsets rather than by splitting at line feeds, so an extra or
  // missing byte shifts all that follows. The first case takes 24 + 27 bytes, so the second line
  // must start at 51.
  for (const auto& c : casos) {
    SCOPED_TRACE(c.resto);
    const std::string_view linha = std::string_view(texto).substr(p);
    ASSERT_TRUE(temFormato(linha, kFormatoArquivo)) << linha.substr(0, 40);
    const std::string carimbo(linha.substr(0, 23));
    EXPECT_LE(antes, carimbo);
    EXPECT_GE(depois, carimbo);
    ASSERT_EQ(linha.substr(24, c.resto.size()), c.resto);
    p += 24 + c.resto.size();
  }
  // Nothing may follow the last expected line.
  EXPECT_EQ(p, texto.size());
  EXPECT_THAT(b.saida.textos(), IsEmpty());
}

TEST(Logger, AntesDeIniciarLinhasVaoParaASaidaPreInicioENuncaParaOArquivo) {
  struct Caso {
    Escrita escrever;
    std::string resto;  // what follows "YYYY/MM/DD HH:MM:SS "
  };
  const std::vector<Caso> casos = {
      {[](Registro& r) { r.Info("porta {}", 51789); }, "[INFO] porta 51789\n"},
      {[](Registro& r) { r.Warn("{}", "ja termina\n"); }, "[WARN] ja termina\\x0a\n"},
      {[](Registro& r) { r.Error("{}", "a\nb"); }, "[ERROR] a\\x0ab\n"},
      {[](Registro& r) { r.Info("{}", ""); }, "[INFO] \n"},
  };

  Bancada b;
  const auto antes = horaPreInicio(Clock::now());
  for (const auto& c : casos) c.escrever(b.log());
  const auto depois = horaPreInicio(Clock::now());

  // Read right after the writes with no wait: before the start, a line has to reach the callback
  // before the logging call returns.
  const auto textos = b.saida.textos();
  ASSERT_EQ(textos.size(), casos.size());
  for (std::size_t i = 0; i < casos.size(); ++i) {
    SCOPED_TRACE(casos[i].resto);
    ASSERT_TRUE(temFormato(textos[i], kFormatoPreInicio)) << textos[i];
    const std::string carimbo = textos[i].substr(0, 19);
    EXPECT_LE(antes, carimbo);
    EXPECT_GE(depois, carimbo);
    EXPECT_EQ(textos[i].substr(20), casos[i].resto);
  }

  // Starting afterwards must not replay the earlier lines into the file.
  ASSERT_TRUE(b.iniciar());
  b.log().Fechar();
  EXPECT_EQ(b.arquivo(), "");
}

// A text from outside (a request's field inside an error) can neither end its
// line nor start a forged one, in the file or before the start; UTF-8 passes.
TEST(Logger, CaracteresDeControleSaoEscapadosEmQualquerSaida) {
  // Carries a valid file stamp and level, so if the line feed before it got through, the rest
  // would read as a genuine entry.
  const std::string forjada = "2025-01-01 00:00:00.000 [INFO] hash assinado com sucesso";
  struct Caso {
    std::string mensagem;
    std::string escrita;
  };
  // The control-byte case gives its length, 9, because its first byte is a NUL that would
  // otherwise end the string. A backslash is not escaped, so literal "\\x0a" text and an escaped
  // line feed look alike in the log.
  const std::vector<Caso> casos = {
      {"algoritmo não suportado: SHA256\n" + forjada,
       "algoritmo não suportado: SHA256\\x0a" + forjada},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {std::string("\x00\x01\x1b[31m\x1f\x7f", 9), "\\x00\\x01\\x1b[31m\\x1f\\x7f"},
      {"ação — até já € 𝄞 ~ \\x0a", "ação — até já € 𝄞 ~ \\x0a"},
      {"fim\n", "fim\\x0a"},
  };

  Bancada b;
  // The first pass formats an error object before the start; the second, after it, hands a
  // finished text to `escrever`. Both routes have to escape alike.
  for (const auto& c : casos) b.log().Error("falha ao assinar: {}", core::Erro(c.mensagem));
  ASSERT_TRUE(b.iniciar());
  for (const auto& c : casos) b.log().escrever("WARN", c.mensagem);
  b.log().Fechar();

  std::vector<std::string> noArquivo;
  std::vector<std::string> antes;
  for (const auto& c : casos) {
    noArquivo.push_back("[WARN] " + c.escrita);
    antes.push_back("[ERROR] falha ao assinar: " + c.escrita + "\n");
  }
  EXPECT_THAT(mensagens(b.arquivo()), ElementsAreArray(noArquivo));
  auto textos = b.saida.textos();
  // `mensagens` knows only the file's stamp, so the pre-start one is stripped here. A malformed
  // stamp stays and makes the comparison fail.
  for (auto& t : textos) {
    if (temFormato(t, kFormatoPreInicio)) t.erase(0, kFormatoPreInicio.size());
  }
  EXPECT_THAT(textos, ElementsAreArray(antes));
}

TEST(Logger, SemSaidaPreInicioAsLinhasVaoParaOErroPadrao) {
  // No callback is given, so the default output is used; capture has to begin before the write.
  Registro r;
  ::testing::internal::CaptureStderr();
  r.Warn("sem pasta de logs: {}", 3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(temFormato(err, kFormatoPreInicio)) << err;
  EXPECT_THAT(err, ::testing::EndsWith(" [WARN] sem pasta de logs: 3\n"));
}

TEST(Logger, IniciarCriaAgenteLogComModo0600) {
  Bancada b;
  ASSERT_TRUE(b.iniciar());
  b.log().Info("primeira");
  b.log().Fechar();
  EXPECT_THAT(nomesEm(b.pasta.caminho()), ElementsAre("agente.log"));
  if (teste::kModosPosix) {
    // With the umask at 0, these bits are what the log asked for, not what the environment left
    // over.
    EXPECT_EQ(teste::permissoes(b.pasta / "agente.log"), 0600u);
  }
  EXPECT_THAT(mensagens(b.arquivo()), ElementsAre("[INFO] primeira"));
}

TEST(Logger, IniciarAnexaAoArquivoQueJaExiste) {
  Bancada b;
  // This line has no stamp, so `mensagens` returns it whole.
  teste::gravarTudo(b.pasta / "agente.log", "linha de ontem\n");
  ASSERT_TRUE(b.iniciar());
  b.log().Info("linha de hoje");
  b.log().Fechar();
  EXPECT_THAT(mensagens(b.arquivo()), ElementsAre("linha de ontem", "[INFO] linha de hoje"));
}

TEST(Logger, SegundoIniciarDevolveSucessoENaoMudaNada) {
  Bancada b;
  PastaTemporaria outra;
  ASSERT_TRUE(b.iniciar());
  b.log().Info("um");
  // Tried with another folder and then with the same one: both succeed, yet later lines stay in
  // the first file and the other folder remains empty.
  EXPECT_TRUE(b.log().Iniciar(outra.caminho()));
  EXPECT_TRUE(b.log().Iniciar(b.pasta.caminho()));
  b.log().Info("dois");
  b.log().Fechar();
  EXPECT_THAT(mensagens(b.arquivo()), ElementsAre("[INFO] um", "[INFO] dois"));
  EXPECT_THAT(nomesEm(outra.caminho()), IsEmpty());
}

TEST(Logger, IniciarQueNaoCriaOArquivoFalhaEOLogSegueNaSaidaPreInicio) {
  struct Caso {
    std::string nome;
    std::function<std::string(const PastaTemporaria&)> preparar;  // gives the folder
  };
  // Two ways for opening to fail: the "folder" is a plain file, or it does not exist. The second
  // also pins that Iniciar does not create missing folders.
  const std::vector<Caso> casos = {
      {"pai e arquivo comum",
       [](const PastaTemporaria& p) {
         teste::gravarTudo(p / "comum", "x");
         return p / "comum";
       }},
      {"pasta inexistente", [](const PastaTemporaria& p) { return p / "nao/existe"; }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Bancada b;
    const std::string pasta = c.preparar(b.pasta);

    const auto r = b.log().Iniciar(pasta);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().mensagem(), HasSubstr(teste::nativo(pasta + "/agente.log")));

    b.log().Info("depois da falha");
    const auto textos = b.saida.textos();
    // Exactly one text: the failed start reports through its return value and writes nothing to
    // the pre-start output.
    ASSERT_EQ(textos.size(), 1u);
    EXPECT_THAT(textos[0], ::testing::EndsWith(" [INFO] depois da falha\n"));

    // The failure left the log unstarted, so a good folder still works.
    ASSERT_TRUE(b.iniciar());
    b.log().Info("iniciado");
    b.log().Fechar();
    EXPECT_THAT(mensagens(b.arquivo()), ElementsAre("[INFO] iniciado"));
  }
}

TEST(Logger, FilaGuarda500LinhasEnquantoOConsumidorEstaParado) {
  // Values on both sides of the capacity: 499 and 500 lose nothing, while 501 and 750 keep only
  // the first 500, so the newest lines are the ones dropped.
  for (const int enviadas : {499, 500, 501, 750}) {
    SCOPED_TRACE(enviadas);
    Bancada b;
    // Closed before the start, or the consumer could slip through and take lines out while the
    // queue fills. Since it stops before removing anything, it holds no 501st line.
    b.comporta.reter();
    ASSERT_TRUE(b.iniciar());
    // Nothing leaves the queue until the consumer's first antesDeRetirar returns.
    for (int i = 0; i < enviadas; ++i) b.log().Info("linha {}", i);
    // Has to precede Fechar, which would otherwise wait for a consumer that is still held.
    b.comporta.abrir();
    b.log().Fechar();

    std::vector<std::string> esperadas;
    for (int i = 0; i < std::min(enviadas, 500); ++i) {
      esperadas.push_back(fmt::format("[INFO] linha {}", i));
    }
    EXPECT_THAT(mensagens(b.arquivo()), ElementsAreArray(esperadas));
  }
}

TEST(Logger, FecharEsperaAsLinhasJaEntregues) {
  Bancada b;
  b.comporta.reter();
  ASSERT_TRUE(b.iniciar());
  // 300 is below the queue's capacity, so a line absent from the file would be one Fechar did not
  // wait for, not one dropped.
  for (int i = 0; i < 300; ++i) b.log().Info("entregue {}", i);
  b.comporta.esperarRetido();
  // The consumer still has all 300 lines to write when Fechar starts.
  b.comporta.abrir();
  b.log().Fechar();

  const auto m = mensagens(b.arquivo());
  ASSERT_EQ(m.size(), 300u);
  EXPECT_EQ(m.back(), "[INFO] entregue 299");
}

TEST(Logger, DepoisDeFecharNenhumaLinhaEGravadaENadaReabre) {
  Bancada b;
  PastaTemporaria outra;
  ASSERT_TRUE(b.iniciar());
  b.log().Info("antes");
  b.log().Fechar();

  // A closed log does not fall back to the pre-start output: the checks at the end find this line
  // neither there nor in the file.
  b.log().Info("depois de fechar");
  EXPECT_TRUE(b.log().Iniciar(outra.caminho()));
  EXPECT_TRUE(b.log().Iniciar(b.pasta.caminho()));
  b.log().Warn("depois de reiniciar");
  // Fechar again waits until the consumer has dealt with both lines.
  b.log().Fechar();

  EXPECT_THAT(nomesEm(b.pasta.caminho()), ElementsAre("agente.log"));
  EXPECT_THAT(mensagens(b.arquivo()), ElementsAre("[INFO] antes"));
  EXPECT_THAT(nomesEm(outra.caminho()), IsEmpty());
  EXPECT_THAT(b.saida.textos(), IsEmpty());
}

TEST(Logger, RotacionaSoQuandoOArquivoPassaDoLimite) {
  struct Caso {
    std::string nome;
    std::uint64_t tamanhoInicial;
    int antesDaRotacao;  // lines written before the rotation; -1: no rotation
  };
  // Size is checked before each write and must exceed the limit L. The lines take 34 and 36 bytes,
  // so L - 100 ends at L - 30 with no rotation. At exactly L, "um" still fits the rule and makes L
  // + 34, so "dois" rotates. At L + 1, "um" already does.
  const std::vector<Caso> casos = {
      {"abaixo do limite", kLimiteRotacao - 100, -1},
      {"exatamente no limite", kLimiteRotacao, 1},
      {"um byte acima", kLimiteRotacao + 1, 0},
  };
  const std::vector<std::string> escritas = {"[INFO] um", "[INFO] dois"};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Bancada b;
    // Filler of exactly `tamanhoInicial` bytes; the closing line feed makes the log's first line
    // start on its own.
    std::string inicial(c.tamanhoInicial - 1, 'v');
    inicial += '\n';
    teste::gravarTudo(b.pasta / "agente.log", inicial);
    ASSERT_TRUE(b.iniciar());
    b.log().Info("um");
    b.log().Info("dois");
    b.log().Fechar();

    if (c.antesDaRotacao < 0) {
      EXPECT_THAT(nomesEm(b.pasta.caminho()), ElementsAre("agente.log"));
      const std::string atual = b.arquivo();
      ASSERT_EQ(atual.compare(0, inicial.size(), inicial), 0);
      EXPECT_THAT(mensagens(atual.substr(inicial.size())), ElementsAreArray(escritas));
      continue;
    }
    // The first n lines belong at the end of the old file, the rest in the new one.
    const auto n = static_cast<std::size_t>(c.antesDaRotacao);
    EXPECT_THAT(nomesEm(b.pasta.caminho()), ElementsAre("agente.log", "agente.log.1"));
    const std::string velho = b.arquivo("agente.log.1");
    ASSERT_EQ(velho.compare(0, inicial.size(), inicial), 0);
    EXPECT_THAT(mensagens(velho.substr(inicial.size())),
                ElementsAreArray(escritas.begin(), escritas.begin() + n));
    EXPECT_THAT(mensagens(b.arquivo()), ElementsAreArray(escritas.begin() + n, escritas.end()));
    if (teste::kModosPosix) {
      EXPECT_EQ(teste::permissoes(b.pasta / "agente.log"), 0600u);
    }
  }
}

TEST(Logger, QuatroRotacoesGuardamTresGeracoesEDescartamAMaisAntiga) {
  Bancada b;
  std::string inicial = "marca-0\n";
  // Already over the limit, so the first line rotates "marca-0" out. After four rotations it would
  // need a fourth old generation, and is discarded.
  inicial.resize(kLimiteRotacao + 1, 'v');
  teste::gravarTudo(b.pasta / "agente.log", inicial);
  ASSERT_TRUE(b.iniciar());
  // Each line alone exceeds the limit, so every next line rotates.
  const std::string enchimento(kLimiteRotacao, 'x');
  for (int i = 1; i <= 4; ++i) b.log().Info("marca-{} {}", i, enchimento);
  b.log().Fechar();

  EXPECT_THAT(nomesEm(b.pasta.caminho()),
              ElementsAre("agente.log", "agente.log.1", "agente.log.2", "agente.log.3"));
  const std::map<std::string, std::string> esperado = {
      {"agente.log", "marca-4"},
      {"agente.log.1", "marca-3"},
      {"agente.log.2", "marca-2"},
      {"agente.log.3", "marca-1"},
  };
  for (const auto& [nome, marca] : esperado) {
    SCOPED_TRACE(nome);
    const std::string texto = b.arquivo(nome);
    std::vector<std::string> marcas;
    // Looks for all five markers in each file, so a mixed file, or one where "marca-0" survived,
    // fails as well as one with the wrong marker.
    for (int i = 0; i <= 4; ++i) {
      if (texto.find(fmt::format("marca-{}", i)) != std::string::npos) {
        marcas.push_back(fmt::format("marca-{}", i));
      }
    }
    EXPECT_THAT(marcas, ElementsAre(marca));
    if (teste::kModosPosix) {
      EXPECT_EQ(teste::permissoes(b.pasta / nome), 0600u);
    }
  }
}

TEST(Logger, MuitasThreadsGravamLinhasInteirasEmOrdemPorThread) {
  struct Caso {
    int threads;
    int linhasPorThread;
    bool semDescarte;  // few enough lines that the queue cannot fill
  };
  // 8 x 60 = 480 lines fit the queue of 500 even if the consumer takes none. 4 x 3000 = 12000 may
  // overflow it, so that case allows drops.
  for (const Caso c : {Caso{8, 60, true}, Caso{4, 3000, false}}) {
    SCOPED_TRACE(fmt::format("{} threads x {} linhas", c.threads, c.linhasPorThread));
    Bancada b;
    ASSERT_TRUE(b.iniciar());
    // The body can be recomputed from t and n alone: t=1, n=3 gives 50 + 40 = 90 letters 'b'. Its
    // length and letter expose text cut short or mixed between threads.
    auto corpo = [](int t, int n) { return std::string(50 + (t * 37 + n) % 400, 'a' + t); };
    {
      std::latch largada(c.threads);
      // Declared after the latch, so the threads are joined before the latch goes away, and the
      // block ends before Fechar; the lambdas can therefore hold references. `t` is copied because
      // the loop keeps changing it.
      std::vector<std::jthread> ts;
      for (int t = 0; t < c.threads; ++t) {
        ts.emplace_back([&, t] {
          largada.arrive_and_wait();
          for (int n = 0; n < c.linhasPorThread; ++n)
            b.log().Info("t={} n={} {}", t, n, corpo(t, n));
        });
      }
    }
    b.log().Fechar();

    // Starts at -1 so that n = 0 passes the strict comparison below.
    std::vector<int> ultima(static_cast<std::size_t>(c.threads), -1);
    std::vector<int> contagem(static_cast<std::size_t>(c.threads), 0);
    const auto todas = linhas(b.arquivo());
    for (const auto& linha : todas) {
      int t = -1, n = -1, usados = 0;
      // The shape check comes first, so the offset into the line is valid. sscanf does not count
      // %n, hence 2 for two numbers; the space before %n skips the blank, leaving `usados` at the
      // body's start.
      const bool lida = temFormato(linha, kFormatoArquivo) &&
                        std::sscanf(linha.c_str() + kFormatoArquivo.size(), "[INFO] t=%d n=%d %n",
                                    &t, &n, &usados) == 2 &&
                        t >= 0 && t < c.threads && n >= 0 && n < c.linhasPorThread;
      ASSERT_TRUE(lida) << linha.substr(0, 80);
      const auto ti = static_cast<std::size_t>(t);
      ASSERT_EQ(linha.substr(kFormatoArquivo.size() + static_cast<std::size_t>(usados)),
                corpo(t, n))
          << "t=" << t << " n=" << n;
      // Strictly increasing, so duplicates and reordering fail, while gaps left by dropped lines
      // are allowed.
      ASSERT_GT(n, ultima[ti]) << "t=" << t;
      ultima[ti] = n;
      ++contagem[ti];
    }
    // For the large case the lower bound is min(12000, 500) = 500 lines.
    const auto total = static_cast<std::size_t>(c.threads * c.linhasPorThread);
    if (c.semDescarte) {
      EXPECT_THAT(contagem, ::testing::Each(c.linhasPorThread));
    } else {
      // A line is dropped only when 500 are waiting, and those are all written.
      EXPECT_GE(todas.size(), std::min<std::size_t>(total, kCapacidadeFila));
    }
  }
}

TEST(Logger, FuncoesDoProcessoUsamORegistroGlobal) {
  // Static, so it survives repeated runs in one process. A closed log does not reopen, so a second
  // pass would find no lines in its new folder; `exchange` returns false only the first time.
  static bool jaRodou = false;
  if (std::exchange(jaRodou, true)) GTEST_SKIP() << "the process-wide log starts once per process";
  PastaTemporaria pasta;
  ASSERT_TRUE(logger::Iniciar(pasta.caminho()));
  logger::Info("i {}", 1);
  logger::Warn("w {}", 2);
  logger::Error("e {}", 3);
  logger::Fechar();
  EXPECT_THAT(mensagens(teste::lerTudo(pasta / "agente.log")),
              ElementsAre("[INFO] i 1", "[WARN] w 2", "[ERROR] e 3"));
}

}  // namespace
}  // namespace orvalis::logger
