#include "platform/tray/dbusmenu_linux.hpp"

#include <array>

namespace orvalis::platform::dbusmenu {

namespace {

constexpr std::array<const char*, 8> kNomes = {
    "type",        "label",        "enabled",          "accessible-desc",
    "toggle-type", "toggle-state", "children-display", "icon-data"};

}  // namespace

const char* nomeDaPropriedade(Propriedade p) { return kNomes[static_cast<std::size_t>(p)]; }

Filtro Filtro::De(GVariant* nomes) {
  if (g_variant_n_children(nomes) == 0) return Todas();
  Filtro f = Nenhuma();
  GVariantIter it;
  g_variant_iter_init(&it, nomes);
  const gchar* nome = nullptr;
  while (g_variant_iter_next(&it, "&s", &nome)) f.Incluir(nome);
  return f;
}

void Filtro::Incluir(std::string_view nome) {
  for (std::size_t i = 0; i < kNomes.size(); ++i)
    if (nome == kNomes[i]) bits_ |= 1u << i;
}

std::span<const std::int32_t> inteirosDe(GVariant* ai) {
  gsize n = 0;
  const auto* dados =
      static_cast<const std::int32_t*>(g_variant_get_fixed_array(ai, &n, sizeof(std::int32_t)));
  return {dados, n};
}

void IdsDistintos::Anotar(std::int32_t id) {
  if (ids_.size() >= limite_ || !vistos_.insert(id).second) return;
  ids_.push_back(id);
}

GVariant* IdsDistintos::Variant() const {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids_.data(), ids_.size(),
                                   sizeof(std::int32_t));
}

}  // namespace orvalis::platform::dbusmenu
