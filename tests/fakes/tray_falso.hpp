// An in-memory notification area: it keeps the menu as built, lets a test
// click items and end the session, and runs the ready and exit steps the way
// the system's facility does (ready on a thread of its own, exit on the
// thread that called Executar).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray/tray.hpp"

namespace orvalis::teste {

class BandejaFalsa;

// What a test reads of one item; every field is a copy taken under the lock.
struct EstadoItem {
  std::string titulo, dica;
  bool habilitado = true;
  bool caixa = false;
  bool marcado = false;
  bool separador = false;
  bool temIcone = false;
  std::vector<EstadoItem> subitens;
};

class ItemFalso final : public platform::tray::Item {
 public:
  ItemFalso(BandejaFalsa& dono, std::string titulo, std::string dica, bool caixa, bool marcado)
      : dono_(dono) {
    e_.titulo = std::move(titulo);
    e_.dica = std::move(dica);
    e_.caixa = caixa;
    e_.marcado = marcado;
  }
  void DefinirIcone(std::string_view ico) override;
  void Desabilitar() override;
  void DefinirTitulo(std::string_view titulo) override;
  void Marcar() override;
  void Desmarcar() override;
  platform::tray::Item& AdicionarSubitem(std::string_view titulo, std::string_view dica) override;

 private:
  friend class BandejaFalsa;
  BandejaFalsa& dono_;
  EstadoItem e_;                                  // guarded by dono_.mu_
  std::vector<std::unique_ptr<ItemFalso>> subs_;  // guarded by dono_.mu_
};

class BandejaFalsa final : public platform::tray::Bandeja {
 public:
  explicit BandejaFalsa(std::optional<std::string> semIcone = std::nullopt)
      : semIcone_(std::move(semIcone)) {}

  void Executar(std::function<void()> pronto, std::function<void()> saida) override {
    std::thread t(pronto);
    {
      std::unique_lock l(mu_);
      mudou_.wait(l, [&] { return fim_; });
    }
    saida();
    {
      std::lock_guard l(mu_);
      saidaExecutada_ = true;
    }
    t.join();
  }
  std::optional<std::string> SemIcone() const override { return semIcone_; }
  void DefinirIcone(std::string_view ico) override {
    std::lock_guard l(mu_);
    icone_ = std::string(ico);
  }
  void DefinirDica(std::string_view dica) override {
    std::lock_guard l(mu_);
    dica_ = std::string(dica);
  }
  platform::tray::Item& AdicionarItem(std::string_view titulo, std::string_view dica) override {
    return adicionar(std::string(titulo), std::string(dica), false, false);
  }
  platform::tray::Item& AdicionarCaixa(std::string_view titulo, std::string_view dica,
                                       bool marcado) override {
    return adicionar(std::string(titulo), std::string(dica), true, marcado);
  }
  void AdicionarSeparador() override {
    std::lock_guard l(mu_);
    auto i = std::make_unique<ItemFalso>(*this, "", "", false, false);
    i->e_.separador = true;
    itens_.push_back(std::move(i));
    mudou_.notify_all();
  }
  platform::tray::Item* EsperarClique(std::span<platform::tray::Item* const> itens) override {
    std::unique_lock l(mu_);
    esperando_.assign(itens.begin(), itens.end());
    mudou_.notify_all();
    mudou_.wait(l, [&] { return fim_ || entregue_ != nullptr; });
    esperando_.clear();
    auto* r = fim_ ? nullptr : entregue_;
    entregue_ = nullptr;
    mudou_.notify_all();
    return r;
  }
  void Sair() override {
    std::lock_guard l(mu_);
    if (fim_) return;
    fim_ = true;
    ++saidas_;
    mudou_.notify_all();
  }

  // --- for tests ---

  // Clicks the item at `caminho` (titles, a sub-item after its parent) the
  // way a user would: a disabled item or nobody waiting drops the click.
  // True when the click reached the click loop.
  bool Clicar(std::vector<std::string> caminho) {
    std::unique_lock l(mu_);
    ItemFalso* i = achar(caminho);
    if (i == nullptr || !i->e_.habilitado) return false;
    bool aguardado = false;
    for (auto* e : esperando_) aguardado = aguardado || e == i;
    if (!aguardado || entregue_ != nullptr) return false;
    entregue_ = i;
    mudou_.notify_all();
    return true;
  }
  // Waits until the click loop waits again (the last click's action is done).
  bool EsperarLacoLivre(std::chrono::milliseconds limite = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return mudou_.wait_for(l, limite, [&] { return entregue_ == nullptr && !esperando_.empty(); });
  }
  // Waits until `pred` holds over the menu.
  bool EsperarMenu(const std::function<bool(const std::vector<EstadoItem>&)>& pred,
                   std::chrono::milliseconds limite = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return mudou_.wait_for(l, limite, [&] { return pred(copiar()); });
  }
  std::vector<EstadoItem> Menu() {
    std::lock_guard l(mu_);
    return copiar();
  }
  std::optional<EstadoItem> Item(std::vector<std::string> caminho) {
    std::lock_guard l(mu_);
    const ItemFalso* i = achar(caminho);
    if (i == nullptr) return std::nullopt;
    return copiar(*i);
  }
  std::string Icone() {
    std::lock_guard l(mu_);
    return icone_;
  }
  std::string Dica() {
    std::lock_guard l(mu_);
    return dica_;
  }
  // The session ends (SIGTERM, sign-out): the same path as Sair.
  void EncerrarSessao() { Sair(); }
  bool SaidaExecutada() {
    std::lock_guard l(mu_);
    return saidaExecutada_;
  }

 private:
  friend class ItemFalso;

  platform::tray::Item& adicionar(std::string titulo, std::string dica, bool caixa, bool marcado) {
    std::lock_guard l(mu_);
    itens_.push_back(
        std::make_unique<ItemFalso>(*this, std::move(titulo), std::move(dica), caixa, marcado));
    mudou_.notify_all();
    return *itens_.back();
  }
  static EstadoItem copiar(const ItemFalso& i) {
    EstadoItem e = i.e_;
    for (const auto& s : i.subs_) e.subitens.push_back(copiar(*s));
    return e;
  }
  std::vector<EstadoItem> copiar() const {
    std::vector<EstadoItem> r;
    for (const auto& i : itens_) r.push_back(copiar(*i));
    return r;
  }
  ItemFalso* achar(const std::vector<std::string>& caminho) {
    const std::vector<std::unique_ptr<ItemFalso>>* nivel = &itens_;
    ItemFalso* achado = nullptr;
    for (const auto& t : caminho) {
      achado = nullptr;
      for (const auto& i : *nivel) {
        if (!i->e_.separador && i->e_.titulo == t) achado = i.get();
      }
      if (achado == nullptr) return nullptr;
      nivel = &achado->subs_;
    }
    return achado;
  }
  void mudar(const std::function<void()>& f) {
    std::lock_guard l(mu_);
    f();
    mudou_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable mudou_;
  const std::optional<std::string> semIcone_;
  std::vector<std::unique_ptr<ItemFalso>> itens_;  // guarded by mu_
  std::vector<platform::tray::Item*> esperando_;   // guarded by mu_
  ItemFalso* entregue_ = nullptr;                  // guarded by mu_
  std::string icone_, dica_;                       // guarded by mu_
  bool fim_ = false;                               // guarded by mu_
  bool saidaExecutada_ = false;                    // guarded by mu_
  int saidas_ = 0;                                 // guarded by mu_
};

inline void ItemFalso::DefinirIcone(std::string_view ico) {
  dono_.mudar([&] { e_.temIcone = !ico.empty(); });
}
inline void ItemFalso::Desabilitar() {
  dono_.mudar([&] { e_.habilitado = false; });
}
inline void ItemFalso::DefinirTitulo(std::string_view t) {
  dono_.mudar([&] { e_.titulo = std::string(t); });
}
inline void ItemFalso::Marcar() {
  dono_.mudar([&] { e_.marcado = true; });
}
inline void ItemFalso::Desmarcar() {
  dono_.mudar([&] { e_.marcado = false; });
}
inline platform::tray::Item& ItemFalso::AdicionarSubitem(std::string_view titulo,
                                                         std::string_view dica) {
  std::lock_guard l(dono_.mu_);
  subs_.push_back(
      std::make_unique<ItemFalso>(dono_, std::string(titulo), std::string(dica), false, false));
  dono_.mudou_.notify_all();
  return *subs_.back();
}

// Hands a test's BandejaFalsa to code that takes ownership of its tray, so
// the test can still read the fake after that code has let go of it.
class BandejaEmprestada final : public platform::tray::Bandeja {
 public:
  explicit BandejaEmprestada(BandejaFalsa& b) : b_(b) {}
  void Executar(std::function<void()> pronto, std::function<void()> saida) override {
    b_.Executar(std::move(pronto), std::move(saida));
  }
  std::optional<std::string> SemIcone() const override { return b_.SemIcone(); }
  void DefinirIcone(std::string_view ico) override { b_.DefinirIcone(ico); }
  void DefinirDica(std::string_view dica) override { b_.DefinirDica(dica); }
  platform::tray::Item& AdicionarItem(std::string_view t, std::string_view d) override {
    return b_.AdicionarItem(t, d);
  }
  platform::tray::Item& AdicionarCaixa(std::string_view t, std::string_view d, bool m) override {
    return b_.AdicionarCaixa(t, d, m);
  }
  void AdicionarSeparador() override { b_.AdicionarSeparador(); }
  platform::tray::Item* EsperarClique(std::span<platform::tray::Item* const> itens) override {
    return b_.EsperarClique(itens);
  }
  void Sair() override { b_.Sair(); }

 private:
  BandejaFalsa& b_;
};

}  // namespace orvalis::teste
