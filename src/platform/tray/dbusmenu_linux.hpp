// Linux: the lists that com.canonical.dbusmenu's callers send (item ids,
// property names, events), read within the bounds of the tray's own menu.
// Any process on the session bus may call with lists of millions of entries:
// they are read where they lie, one entry at a time, and what is kept of one
// is sized by the menu, never by the list.
//
// Plain values, no locks: each call reads its arguments on its own.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvalis::platform::dbusmenu {

// The item properties the menu sends, and so the only names a filter keeps.
enum class Propriedade : unsigned {
  Tipo,         // "type"
  Rotulo,       // "label"
  Habilitado,   // "enabled"
  Descricao,    // "accessible-desc"
  TipoMarca,    // "toggle-type"
  EstadoMarca,  // "toggle-state"
  Filhos,       // "children-display"
  Icone,        // "icon-data"
};

const char* nomeDaPropriedade(Propriedade p);

// The properties a caller asked for: all of them when its list was empty, as
// the protocol says; names the menu does not send are ignored, and a repeated
// name is one name.
class Filtro {
 public:
  static Filtro Todas() { return Filtro(true); }
  static Filtro Nenhuma() { return Filtro(false); }
  // `nomes` is an "as" value, iterated in place.
  static Filtro De(GVariant* nomes);

  void Incluir(std::string_view nome);
  bool Quer(Propriedade p) const { return todas_ || (bits_ >> static_cast<unsigned>(p) & 1u) != 0; }

 private:
  explicit Filtro(bool todas) : todas_(todas) {}
  bool todas_;
  std::uint32_t bits_ = 0;
};

// The int32s of an "ai" value where they lie: no copy.
std::span<const std::int32_t> inteirosDe(GVariant* ai);

// Ids of a reply's error list: each once, in the order first given, and no
// more than `limite` of them (the menu's size), however many were sent.
class IdsDistintos {
 public:
  explicit IdsDistintos(std::size_t limite) : limite_(limite) {}
  void Anotar(std::int32_t id);
  // An "ai" value, floating.
  GVariant* Variant() const;

 private:
  std::size_t limite_;
  std::vector<std::int32_t> ids_;
  std::unordered_set<std::int32_t> vistos_;
};

}  // namespace orvalis::platform::dbusmenu
