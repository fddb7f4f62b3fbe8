#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/winui/dialogo.hpp"
#include "platform/winui/gtk_linux.hpp"
#include "platform/winui/laco_principal_linux.hpp"

namespace orvalis::platform::winui {

namespace {

// Without a display the text goes to standard error, where a terminal or the
// session's journal shows it.
void escreverNoErroPadrao(std::string_view titulo, std::string_view texto) {
  std::string s;
  s.append(titulo).append(": ").append(texto);
  if (s.empty() || s.back() != '\n') s.push_back('\n');
  for (std::size_t feito = 0; feito < s.size();) {
    const ssize_t n = ::write(STDERR_FILENO, s.data() + feito, s.size() - feito);
    if (n <= 0) break;
    feito += static_cast<std::size_t>(n);
  }
}

// GTK warns about, and may misdraw, text that is not UTF-8.
std::string utf8(std::string_view s) {
  gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string r(v);
  g_free(v);
  return r;
}

// GTK is loaded by then (gtkDisponivel).
GtkWidget* criarCaixa(std::string_view titulo, std::string_view texto) {
  const gtk::Funcoes& g = *gtk::Carregar();
  GtkWidget* d = g.message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                      "%s", utf8(texto).c_str());
  GtkWindow* janela = reinterpret_cast<GtkWindow*>(d);
  g.window_set_title(janela, utf8(titulo).c_str());
  // GTK 3 draws no icon in a message box by default; the information icon
  // tells the user this is a notice, not a question.
  GtkWidget* icone = g.image_new_from_icon_name("dialog-information", GTK_ICON_SIZE_DIALOG);
  g.message_dialog_set_image(reinterpret_cast<GtkMessageDialog*>(d), icone);
  g.widget_show(icone);
  g.window_set_position(janela, GTK_WIN_POS_CENTER);
  return d;
}

// Boxes shown for other threads, which wait until the user answers or the
// main loop ends for good (no answer can come then).
std::mutex mu;
std::condition_variable respondida;
std::uint64_t laçoEncerrado = 0;  // guarded by mu: how many times the loop ended

struct Espera {
  bool respondida = false;  // guarded by mu
};

void aoResponder(GtkDialog* caixa, gint, gpointer dado) {
  {
    std::lock_guard t(mu);
    (*static_cast<std::shared_ptr<Espera>*>(dado))->respondida = true;
    respondida.notify_all();
  }
  gtk::Carregar()->widget_destroy(reinterpret_cast<GtkWidget*>(caixa));
}

void soltarEspera(gpointer dado, GClosure*) { delete static_cast<std::shared_ptr<Espera>*>(dado); }

void registrarLiberacao() {
  static std::once_flag uma;
  std::call_once(uma, [] {
    laco::aoTerminar([] {
      std::lock_guard t(mu);
      ++laçoEncerrado;
      respondida.notify_all();
    });
  });
}

}  // namespace

void RegistrarLinhaPrincipal() { laco::RegistrarLinhaPrincipal(); }

void mostrarMensagem(std::string_view titulo, std::string_view texto) {
  if (laco::naLinhaPrincipal()) {
    if (!laco::gtkDisponivel()) return escreverNoErroPadrao(titulo, texto);
    const gtk::Funcoes& g = *gtk::Carregar();
    GtkWidget* d = criarCaixa(titulo, texto);
    // Before the loop runs the session's end signals wait blocked; a box
    // shown then (another instance, a failed start) must still give way to
    // a logout, so they take their default action while it waits.
    const sigset_t sinais = laco::sinaisDeTermino();
    sigset_t antes;
    pthread_sigmask(SIG_UNBLOCK, &sinais, &antes);
    g.dialog_run(reinterpret_cast<GtkDialog*>(d));
    pthread_sigmask(SIG_SETMASK, &antes, nullptr);
    g.widget_destroy(d);
    while (g.events_pending()) g.main_iteration();
    return;
  }
  // GTK lives on the main thread: the box is made there, without blocking
  // its loop, and this thread waits for the answer.
  registrarLiberacao();
  std::uint64_t geracao = 0;
  {
    std::lock_guard t(mu);
    geracao = laçoEncerrado;
  }
  // Shared with the box, which may outlive this call when the loop ends first.
  auto espera = std::make_shared<Espera>();
  bool semTela = false;
  const bool entregue = laco::executar([&] {
    if (!laco::gtkDisponivel()) {
      semTela = true;
      return;
    }
    GtkWidget* d = criarCaixa(titulo, texto);
    g_signal_connect_data(d, "response", G_CALLBACK(aoResponder),
                          new std::shared_ptr<Espera>(espera), soltarEspera, GConnectFlags{});
    gtk::Carregar()->widget_show_all(d);
  });
  if (!entregue || semTela) return escreverNoErroPadrao(titulo, texto);
  std::unique_lock t(mu);
  respondida.wait(t, [&] { return espera->respondida || laçoEncerrado != geracao; });
}

}  // namespace orvalis::platform::winui
