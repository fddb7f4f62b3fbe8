// Listing: the user's certificates on every token, a snapshot per store
// opened, and the contexts into it.
#include "platform/certstore/pkcs11/certstore_pkcs11_interno.hpp"

#include <openssl/x509v3.h>

namespace orvalis::platform::certstore::internal {

namespace {

constexpr CK_ULONG kCategoriaAutoridade = 2;  // CKA_CERTIFICATE_CATEGORY of a CA
// Slots of one module: readers and virtual slots, a handful in practice.
constexpr CK_ULONG kMaxSlots = 1024;
// Times the slot list is asked again while it keeps growing between calls.
constexpr int kTentativasSlots = 8;

// Whether a certificate is one of the user's: not an authority's, neither by
// the token's marks nor by its own basic constraints.
bool doUsuario(std::optional<CK_ULONG> categoria, std::optional<CK_BBOOL> confiavel,
               std::span<const std::uint8_t> der) {
  if (categoria == kCategoriaAutoridade || confiavel == CK_TRUE) return false;
  // An unreadable one is kept: the layer above reports it.
  const X509Dono x = lerX509(der);
  return x == nullptr || X509_check_ca(x.get()) == 0;
}

void lerToken(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, const CK_TOKEN_INFO& info, Foto& foto) {
  const SessaoTemporaria s(f, slot);
  if (!s.aberta()) return;
  CK_OBJECT_CLASS classe = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE tipo = CKC_X_509;
  CK_ATTRIBUTE modelo[] = {{CKA_CLASS, &classe, sizeof classe},
                           {CKA_CERTIFICATE_TYPE, &tipo, sizeof tipo}};
  std::vector<CK_OBJECT_HANDLE> objetos;
  (void)buscar(f, s.handle(), modelo, objetos);
  const IdToken id = IdToken::de(f, slot, info);
  constexpr CK_ATTRIBUTE_TYPE kLidos[] = {CKA_VALUE, CKA_ID, CKA_CERTIFICATE_CATEGORY, CKA_TRUSTED};
  for (CK_OBJECT_HANDLE o : objetos) {
    auto v = atributos(f, s.handle(), o, kLidos);
    if (!v[0] || v[0]->empty() ||
        !doUsuario(deBytes<CK_ULONG>(v[2]), deBytes<CK_BBOOL>(v[3]), *v[0])) {
      continue;
    }
    foto.push_back(std::make_shared<const CertToken>(
        CertToken{id, std::move(*v[0]), std::move(v[1]).value_or(Bytes{})}));
  }
}

}  // namespace

core::Resultado<Store> ApiPkcs11::abrirStore(std::string_view nome) {
  auto foto = std::make_shared<Foto>();
  // The tokens are the personal store; no other store has anything here.
  if (nome == "MY") {
    for (CK_FUNCTION_LIST* f : modulos_.uteis()) lerModulo(f, *foto);
  }
  std::lock_guard t(mu_);
  const Store s = novoHandle();
  stores_.emplace(s, std::move(foto));
  return s;
}

Contexto ApiPkcs11::proximo(Store store, Contexto anterior) {
  std::lock_guard t(mu_);
  std::size_t indice = 0;
  std::shared_ptr<const Foto> daAnterior;
  if (anterior != 0) {
    auto it = contextos_.find(anterior);
    if (it == contextos_.end()) return 0;
    daAnterior = it->second.foto;
    indice = it->second.indice + 1;
    soltarContexto(it);
  }
  auto s = stores_.find(store);
  if (s == stores_.end() || (daAnterior && daAnterior != s->second)) return 0;
  if (indice >= s->second->size()) return 0;
  const Contexto c = novoHandle();
  contextos_.emplace(c, EntradaContexto{s->second, indice, 1});
  return c;
}

std::span<const std::uint8_t> ApiPkcs11::bytes(Contexto contexto) {
  std::lock_guard t(mu_);
  auto it = contextos_.find(contexto);
  if (it == contextos_.end()) return {};
  // The bytes are immutable and live as long as the context's snapshot.
  return (*it->second.foto)[it->second.indice]->der;
}

Contexto ApiPkcs11::duplicar(Contexto contexto) {
  std::lock_guard t(mu_);
  auto it = contextos_.find(contexto);
  if (it == contextos_.end()) return 0;
  ++it->second.referencias;
  return contexto;
}

bool ApiPkcs11::liberar(Contexto contexto) {
  std::lock_guard t(mu_);
  auto it = contextos_.find(contexto);
  if (it == contextos_.end()) return false;
  soltarContexto(it);
  return true;
}

bool ApiPkcs11::fecharStore(Store store) {
  std::lock_guard t(mu_);
  return stores_.erase(store) == 1;
}

// Needs mu_.
void ApiPkcs11::soltarContexto(std::unordered_map<Contexto, EntradaContexto>::iterator it) {
  if (--it->second.referencias == 0) contextos_.erase(it);
}

void ApiPkcs11::lerModulo(CK_FUNCTION_LIST* f, Foto& foto) {
  // Asked anew every time, so a token plugged in or pulled out shows now.
  // A module that counts more slots than any machine has, or whose count
  // keeps changing, or that lists more than it had room for, is passed over.
  CK_ULONG n = 0;
  std::vector<CK_SLOT_ID> slots;
  CK_RV rv = CKR_BUFFER_TOO_SMALL;
  for (int vez = 0; vez < kTentativasSlots && rv == CKR_BUFFER_TOO_SMALL; ++vez) {
    if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n > kMaxSlots) return;
    slots.resize(n);
    rv = f->C_GetSlotList(CK_TRUE, slots.data(), &n);
  }
  if (rv != CKR_OK || n > slots.size()) return;
  slots.resize(n);
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
    lerToken(f, slot, info, foto);
  }
}

}  // namespace orvalis::platform::certstore::internal
