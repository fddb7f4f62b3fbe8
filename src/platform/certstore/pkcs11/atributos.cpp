// Reading a token's objects: their attributes and searches for them.
#include "platform/certstore/pkcs11/certstore_pkcs11_interno.hpp"

namespace orvalis::platform::certstore::internal {

namespace {

// Past this, an attribute's value is taken as absent. The largest real
// certificates are a few kilobytes; a token showing megabytes would cost
// that much memory on every listing.
constexpr CK_ULONG kMaxValor = 64 * 1024;

}  // namespace

std::optional<Bytes> atributo(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                              CK_ATTRIBUTE_TYPE tipo) {
  CK_ATTRIBUTE a{tipo, nullptr, 0};
  if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
      a.ulValueLen > kMaxValor) {
    return std::nullopt;
  }
  Bytes v(a.ulValueLen);
  a.pValue = v.data();
  // A length past the buffer is not what the module wrote.
  if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
      a.ulValueLen > v.size()) {
    return std::nullopt;
  }
  v.resize(a.ulValueLen);
  return v;
}

// Several attributes in two calls (modules read each call's object anew;
// one call per attribute is what makes a listing slow). Falls back to one
// attribute at a time when the module refuses the whole template.
std::vector<std::optional<Bytes>> atributos(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                            CK_OBJECT_HANDLE o,
                                            std::span<const CK_ATTRIBUTE_TYPE> tipos) {
  const auto aceito = [](CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE;
  };
  std::vector<std::optional<Bytes>> valores(tipos.size());
  std::vector<CK_ATTRIBUTE> modelo;
  for (CK_ATTRIBUTE_TYPE t : tipos) modelo.push_back({t, nullptr, 0});
  bool ok = aceito(f->C_GetAttributeValue(s, o, modelo.data(), modelo.size()));
  if (ok) {
    for (std::size_t i = 0; i < tipos.size(); ++i) {
      if (modelo[i].ulValueLen != CK_UNAVAILABLE_INFORMATION && modelo[i].ulValueLen <= kMaxValor) {
        valores[i].emplace(modelo[i].ulValueLen);
        modelo[i].pValue = valores[i]->data();
      }
    }
    ok = aceito(f->C_GetAttributeValue(s, o, modelo.data(), modelo.size()));
  }
  for (std::size_t i = 0; i < tipos.size(); ++i) {
    if (!ok) {
      valores[i] = atributo(f, s, o, tipos[i]);
    } else if (valores[i] && modelo[i].ulValueLen != CK_UNAVAILABLE_INFORMATION &&
               modelo[i].ulValueLen <= valores[i]->size()) {
      valores[i]->resize(modelo[i].ulValueLen);
    } else {
      valores[i].reset();
    }
  }
  return valores;
}

CK_RV buscar(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, std::span<CK_ATTRIBUTE> modelo,
             std::vector<CK_OBJECT_HANDLE>& saida) {
  CK_RV rv = f->C_FindObjectsInit(s, modelo.data(), modelo.size());
  if (rv != CKR_OK) return rv;
  std::array<CK_OBJECT_HANDLE, 32> lote{};
  for (;;) {
    CK_ULONG n = 0;
    rv = f->C_FindObjects(s, lote.data(), lote.size(), &n);
    // More than it had room for: the count is not what it wrote.
    if (rv == CKR_OK && n > lote.size()) rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK || n == 0) break;
    saida.insert(saida.end(), lote.begin(), lote.begin() + static_cast<std::ptrdiff_t>(n));
  }
  const CK_RV fim = f->C_FindObjectsFinal(s);
  return rv != CKR_OK ? rv : fim;
}

}  // namespace orvalis::platform::certstore::internal
