#include "logger/logger.hpp"

#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <chrono>
#include <ctime>
#include <utility>

#include "core/formato.hpp"

namespace orvalis::logger {

namespace {

constexpr unsigned kModoArquivo = 0600;

void converterLocal(std::time_t t, std::tm& tm) {
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
}

// Local date and time to the second, cached per thread: localtime_r runs once
// a second instead of once a line.
struct Relogio {
  std::time_t segundo = -1;
  std::tm tm{};
};

const std::tm& horaLocal(std::time_t t) {
  thread_local Relogio r;
  if (t != r.segundo) {
    converterLocal(t, r.tm);
    r.segundo = t;
  }
  return r.tm;
}

void doisDigitos(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// "YYYY?MM?DD HH:MM:SS" with the given date separator; 19 characters.
void carimbo(char* p, const std::tm& tm, char sep) {
  const int ano = tm.tm_year + 1900;
  p[0] = static_cast<char>('0' + ano / 1000 % 10);
  p[1] = static_cast<char>('0' + ano / 100 % 10);
  doisDigitos(p + 2, ano % 100);
  p[4] = sep;
  doisDigitos(p + 5, tm.tm_mon + 1);
  p[7] = sep;
  doisDigitos(p + 8, tm.tm_mday);
  p[10] = ' ';
  doisDigitos(p + 11, tm.tm_hour);
  p[13] = ':';
  doisDigitos(p + 14, tm.tm_min);
  p[16] = ':';
  doisDigitos(p + 17, tm.tm_sec);
}

void paraErroPadrao(std::string_view s) {
#ifdef _WIN32
  // Lines end in a line feed alone, as on other systems; the C runtime's text
  // mode would write each one as "\r\n".
  _setmode(STDERR_FILENO, _O_BINARY);
#endif
  for (std::size_t feito = 0; feito < s.size();) {
    const ssize_t n = ::write(STDERR_FILENO, s.data() + feito, s.size() - feito);
    if (n <= 0) return;
    feito += static_cast<std::size_t>(n);
  }
}

}  // namespace

Registro::Registro(Opcoes opcoes) : opcoes_(std::move(opcoes)) {
  fila_.tamanhos.reserve(kCapacidadeFila);
}

Registro::~Registro() {
  if (consumidor_.joinable()) {
    consumidor_.request_stop();
    consumidor_.join();
  }
}

core::Resultado<void> Registro::Iniciar(const std::string& pasta) {
  std::lock_guard trava(mu_);
  if (iniciado_) return {};
  caminho_ = platform::juntar(pasta, "agente.log");
  TRY(abrirArquivo());
  iniciado_ = true;
  iniciadoRapido_.store(true, std::memory_order_release);
  consumidor_ = std::jthread([this](std::stop_token parar) { consumir(std::move(parar)); });
  return {};
}

core::Resultado<void> Registro::abrirArquivo() {
  arquivo_ = TRY(platform::ArquivoAnexo::abrir(caminho_, kModoArquivo));
  return {};
}

void Registro::escrever(std::string_view nivel, std::string_view mensagem) {
  const auto agora = std::chrono::system_clock::now();
  const auto desdeEpoca = agora.time_since_epoch();
  const auto seg = std::chrono::floor<std::chrono::seconds>(desdeEpoca);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(desdeEpoca - seg).count();
  const std::tm& tm = horaLocal(static_cast<std::time_t>(seg.count()));

  if (!iniciadoRapido_.load(std::memory_order_acquire)) {
    preInicio(nivel, mensagem);
    return;
  }

  // Escaped here, where every line is made, so that no caller's text (a
  // request's field inside an error) can end its line and forge another.
  // Made on the stack (while it fits) and copied into the queue's block.
  const std::size_t tamanho = core::tamanhoEscapado(mensagem);
  fmt::memory_buffer linha;
  linha.resize(23 + 3 + core::tamanhoEscapado(nivel) + 1 + tamanho + 1);
  char* p = linha.data();
  carimbo(p, tm, '-');
  p[19] = '.';
  p[20] = static_cast<char>('0' + ms / 100);
  doisDigitos(p + 21, static_cast<int>(ms % 100));
  p += 23;
  *p++ = ' ';
  *p++ = '[';
  p = core::copiarEscapando(nivel, p);
  *p++ = ']';
  *p++ = ' ';
  // Almost every message has nothing to escape: then it is copied as it is.
  p = tamanho == mensagem.size() ? std::copy(mensagem.begin(), mensagem.end(), p)
                                 : core::copiarEscapando(mensagem, p);
  *p = '\n';

  bool acordar = false;
  {
    std::lock_guard trava(filaMu_);
    if (fila_.tamanhos.size() >= kCapacidadeFila) return;  // full: dropped without notice
    fila_.texto.append(linha.data(), linha.size());
    fila_.tamanhos.push_back(static_cast<std::uint32_t>(linha.size()));
    ++aceitas_;
    // Only a consumer that went to sleep needs a signal; a busy one finds the
    // line on its own, so a steady stream costs no wake-up per line. A queue
    // half full calls it back early, before a burst can overflow it.
    acordar =
        std::exchange(consumidorDormindo_, false) || fila_.tamanhos.size() == kCapacidadeFila / 2;
  }
  if (acordar) temLinhas_.notify_one();
}

void Registro::preInicio(std::string_view nivel, std::string_view mensagem) {
  std::tm tm{};
  const std::time_t t = std::time(nullptr);
  converterLocal(t, tm);
  std::string s(20, ' ');
  carimbo(s.data(), tm, '/');
  s += '[';
  core::anexarEscapandoControles(s, nivel);
  s += "] ";
  core::anexarEscapandoControles(s, mensagem);
  s += '\n';
  if (opcoes_.saidaPreInicio) {
    opcoes_.saidaPreInicio(s);
  } else {
    paraErroPadrao(s);
  }
}

void Registro::consumir(std::stop_token parar) {
  Lote lote;
  lote.tamanhos.reserve(kCapacidadeFila);
  for (;;) {
    {
      std::unique_lock trava(filaMu_);
      const auto haLinhas = [this] { return !fila_.tamanhos.empty(); };
      // After a batch, linger briefly for the next lines before asking to be woken.
      if (!temLinhas_.wait_for(trava, parar, kEsperaAtiva, haLinhas)) {
        consumidorDormindo_ = true;
        if (!temLinhas_.wait(trava, parar, haLinhas)) return;
      }
    }
    if (opcoes_.antesDeRetirar) opcoes_.antesDeRetirar();
    {
      std::lock_guard trava(filaMu_);
      std::swap(lote, fila_);
    }
    {
      std::lock_guard trava(mu_);
      gravar(lote);
    }
    {
      std::lock_guard trava(filaMu_);
      processadas_ += lote.tamanhos.size();
    }
    gravadas_.notify_all();
    // Its storage serves the next batch, unless a burst of long lines made it large.
    if (lote.texto.capacity() > 256 * 1024) lote.texto = std::string();
    lote.texto.clear();
    lote.tamanhos.clear();
  }
}

void Registro::gravar(const Lote& lote) {
  // One size query and one write per run of lines between rotations: the
  // size before each line is the file's size at the start plus what the
  // batch appended since.
  std::string_view texto = lote.texto;
  std::size_t pendente = 0;  // bytes at the front of `texto` not yet written
  std::uint64_t tamanho = 0;
  bool conhecido = false;  // whether `tamanho` holds the file's size
  const auto descarregar = [&] {
    // A lost line is not the caller's failure.
    if (pendente > 0) (void)arquivo_->escrever(texto.substr(0, pendente));
    texto.remove_prefix(pendente);
    pendente = 0;
  };
  const auto consultar = [&] {
    auto t = arquivo_->tamanho();
    conhecido = t.has_value();
    if (conhecido) tamanho = *t;
  };
  for (const std::uint32_t n : lote.tamanhos) {
    if (!arquivo_) return;
    if (!conhecido) consultar();
    // Size unknown: written without rotating, as a single line would be.
    if (conhecido && tamanho > kLimiteRotacao) {
      descarregar();
      rotacionar();
      if (!arquivo_) return;
      consultar();
    }
    pendente += n;
    tamanho += n;
  }
  if (arquivo_) descarregar();
}

void Registro::rotacionar() {
  arquivo_.reset();
  for (int g = kGeracoes - 1; g >= 0; --g) {
    const std::string de = g == 0 ? caminho_ : fmt::format("{}.{}", caminho_, g);
    (void)platform::substituir(de, fmt::format("{}.{}", caminho_, g + 1));
  }
  (void)abrirArquivo();
}

void Registro::Fechar() {
  {
    std::unique_lock trava(filaMu_);
    const std::uint64_t alvo = aceitas_;
    // Without a consumer nothing was queued, so nothing is waited for.
    gravadas_.wait(trava, [&] { return processadas_ >= alvo; });
  }
  std::lock_guard trava(mu_);
  arquivo_.reset();
}

Registro& Global() {
  // Never destroyed: any thread may still log while the process exits.
  static Registro* r = new Registro();
  return *r;
}

}  // namespace orvalis::logger
