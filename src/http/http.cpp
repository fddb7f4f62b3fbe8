#include "http/http.hpp"

#include <algorithm>
#include <optional>

namespace orvalis::http {

namespace {

char minuscula(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const std::string* procurar(const Cabecalhos& cabecalhos, std::string_view nome) {
  for (const auto& [n, v] : cabecalhos) {
    if (MesmoNome(n, nome)) return &v;
  }
  return nullptr;
}

}  // namespace

bool MesmoNome(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return minuscula(x) == minuscula(y);
         });
}

std::string_view Requisicao::cabecalho(std::string_view nome) const {
  const std::string* v = procurar(cabecalhos, nome);
  return v != nullptr ? std::string_view(*v) : std::string_view();
}

void Resposta::definir(std::string_view nome, std::string valor) {
  // The first occurrence keeps its place so the written order stays stable.
  auto it = std::find_if(cabecalhos.begin(), cabecalhos.end(),
                         [&](const auto& c) { return MesmoNome(c.first, nome); });
  if (it == cabecalhos.end()) {
    cabecalhos.emplace_back(std::string(nome), std::move(valor));
    return;
  }
  it->first = std::string(nome);
  it->second = std::move(valor);
  const auto resto = std::next(it);
  cabecalhos.erase(std::remove_if(resto, cabecalhos.end(),
                                  [&](const auto& c) { return MesmoNome(c.first, nome); }),
                   cabecalhos.end());
}

void Resposta::remover(std::string_view nome) {
  std::erase_if(cabecalhos, [&](const auto& c) { return MesmoNome(c.first, nome); });
}

std::string_view Resposta::cabecalho(std::string_view nome) const {
  const std::string* v = procurar(cabecalhos, nome);
  return v != nullptr ? std::string_view(*v) : std::string_view();
}

namespace {

int valorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

boost::asio::awaitable<void> Pronta() { co_return; }

std::optional<std::string> DecodificarPercentual(std::string_view s) {
  // Paths seldom hold escapes: then they are copied whole.
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string saida;
  saida.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      saida.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int alto = valorHex(s[i + 1]);
    const int baixo = valorHex(s[i + 2]);
    if (alto < 0 || baixo < 0) return std::nullopt;
    saida.push_back(static_cast<char>(alto * 16 + baixo));
    i += 2;
  }
  return saida;
}

}  // namespace orvalis::http
