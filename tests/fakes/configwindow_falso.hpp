// A scriptable embedded browser: a test holds the making of the window, sees
// where it navigates and closes it as the user would.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/configwindow/configwindow.hpp"

namespace orvalis::teste {

// Its fields are read and set through ler and set, under its lock.
struct NavegadorFalso final : platform::configwindow::Api {
  std::mutex mu;
  std::condition_variable mudou;
  bool segurarCriacao = false;          // guarded by mu: Criar waits until it is cleared
  bool criando = false;                 // guarded by mu
  bool semVisao = false;                // guarded by mu: Criar gives no view
  int criadas = 0;                      // guarded by mu
  std::vector<std::string> navegacoes;  // guarded by mu
  std::vector<std::string> titulos;     // guarded by mu
  bool fechar = false;                  // guarded by mu: the user closes the open window
  int destruidas = 0;                   // guarded by mu

  struct Visao final : platform::configwindow::Visao {
    NavegadorFalso& n;
    std::uintptr_t h;
    Visao(NavegadorFalso& dono, std::uintptr_t janela) : n(dono), h(janela) {}
    std::uintptr_t Janela() const override { return h; }
    void Navegar(const std::string& url) override {
      std::lock_guard l(n.mu);
      n.navegacoes.push_back(url);
      n.mudou.notify_all();
    }
    void Executar() override {
      std::unique_lock l(n.mu);
      n.mudou.wait(l, [&] { return n.fechar; });
      n.fechar = false;
    }
    void Destruir() override {
      std::lock_guard l(n.mu);
      ++n.destruidas;
      n.mudou.notify_all();
    }
  };

  std::unique_ptr<platform::configwindow::Visao> Criar(
      const platform::configwindow::Configuracao& c) override {
    std::unique_lock l(mu);
    criando = true;
    titulos.push_back(c.titulo);
    mudou.notify_all();
    mudou.wait(l, [&] { return !segurarCriacao; });
    criando = false;
    if (semVisao) return nullptr;
    ++criadas;
    return std::make_unique<Visao>(*this, 0x1000u + static_cast<std::uintptr_t>(criadas));
  }
  void set(bool NavegadorFalso::*campo, bool v) {
    std::lock_guard l(mu);
    this->*campo = v;
    mudou.notify_all();
  }
  template <typename T>
  T ler(const T& campo) {
    std::lock_guard l(mu);
    return campo;
  }
};

}  // namespace orvalis::teste
