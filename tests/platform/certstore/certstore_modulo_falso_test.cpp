// The PKCS #11 back end of the certificate store against a module made up
// here, one token with one certificate and its key, that answers by the book
// except where a case makes it stray: counts and lengths past the room it
// was given, slot lists that never settle, signature sizes no key has. The
// store must neither read what the module never wrote nor follow it into
// unbounded allocations or loops.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "comum/certificados.hpp"
#include "platform/certstore/pkcs11/certstore_pkcs11.hpp"

namespace orvalis::platform::certstore {
namespace {

using teste::Bytes;

// How the module strays; all off is a module that keeps to PKCS #11.
struct Desvios {
  std::optional<CK_ULONG> slotsContados = {};  // C_GetSlotList's count when asked for it
  bool slotsSemFim = false;                    // the list always grew since the count was asked
  bool slotsAlemDoEspaco = false;              // the list counts more than it had room for
  bool modeloRecusado = false;                 // templates of several attributes are refused
  CK_ULONG valorAMais = 0;                     // CKA_VALUE claims this much beyond what it wrote
  bool objetosAlemDoEspaco = false;  // C_FindObjects counts more handles than it had room for
  std::optional<CK_ULONG> assinaturaPedida = {};  // C_Sign: too small, this size wanted
  CK_ULONG assinaturaAMais = 0;                   // C_Sign: done, claiming this much beyond
};

constexpr CK_SLOT_ID kSlot = 7;
constexpr CK_OBJECT_HANDLE kCertificado = 1;
constexpr CK_OBJECT_HANDLE kChave = 2;
constexpr CK_ULONG kTamanhoAssinatura = 64;  // P-256

struct Modulo {
  Desvios desvios;
  std::map<CK_OBJECT_HANDLE, std::map<CK_ATTRIBUTE_TYPE, Bytes>> objetos;
  std::map<CK_SESSION_HANDLE, std::optional<std::vector<CK_OBJECT_HANDLE>>> sessoes;
  std::map<CK_SESSION_HANDLE, bool> assinando;
  CK_SESSION_HANDLE proxima = 1;
};
Modulo* M = nullptr;

Bytes ulong(CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

CK_RV slotList(CK_BBOOL, CK_SLOT_ID_PTR lista, CK_ULONG_PTR n) {
  const Desvios& d = M->desvios;
  if (lista == nullptr) {
    *n = d.slotsContados.value_or(1);
    return CKR_OK;
  }
  if (d.slotsSemFim) {
    *n += 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (*n < 1) {
    *n = 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  lista[0] = kSlot;
  *n = d.slotsAlemDoEspaco ? *n + 1000 : 1;
  return CKR_OK;
}

CK_RV tokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  *info = CK_TOKEN_INFO{};
  std::memset(info->label, ' ', sizeof info->label);
  std::memcpy(info->label, "FALSO", 5);
  std::memset(info->serialNumber, ' ', sizeof info->serialNumber);
  info->flags = CKF_TOKEN_INITIALIZED;
  return CKR_OK;
}

CK_RV abrir(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR h) {
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  *h = M->proxima++;
  M->sessoes[*h];
  return CKR_OK;
}

CK_RV fechar(CK_SESSION_HANDLE h) {
  return M->sessoes.erase(h) == 1 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV sessaoInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  if (!M->sessoes.contains(h)) return CKR_SESSION_HANDLE_INVALID;
  *info = CK_SESSION_INFO{kSlot, CKS_RO_PUBLIC_SESSION, CKF_SERIAL_SESSION, 0};
  return CKR_OK;
}

CK_RV buscarInicio(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR modelo, CK_ULONG n) {
  auto& busca = M->sessoes.at(h);
  busca.emplace();
  for (const auto& [objeto, atributos] : M->objetos) {
    const bool confere = std::all_of(modelo, modelo + n, [&](const CK_ATTRIBUTE& a) {
      auto it = atributos.find(a.type);
      return it != atributos.end() && it->second.size() == a.ulValueLen &&
             std::memcmp(it->second.data(), a.pValue, a.ulValueLen) == 0;
    });
    if (confere) busca->push_back(objeto);
  }
  return CKR_OK;
}

CK_RV buscarMais(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR saida, CK_ULONG max, CK_ULONG_PTR n) {
  auto& busca = M->sessoes.at(h);
  *n = 0;
  while (*n < max && !busca->empty()) {
    saida[(*n)++] = busca->back();
    busca->pop_back();
  }
  if (M->desvios.objetosAlemDoEspaco) *n = max + 100;
  return CKR_OK;
}

CK_RV buscarFim(CK_SESSION_HANDLE h) {
  M->sessoes.at(h).reset();
  return CKR_OK;
}

CK_RV atributos(CK_SESSION_HANDLE, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR modelo, CK_ULONG n) {
  if (M->desvios.modeloRecusado && n > 1) return CKR_GENERAL_ERROR;
  const auto& objeto = M->objetos.at(o);
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_ATTRIBUTE& a = modelo[i];
    auto it = objeto.find(a.type);
    if (it == objeto.end()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (a.pValue == nullptr) {
      a.ulValueLen = it->second.size();
    } else if (a.ulValueLen < it->second.size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(a.pValue, it->second.data(), it->second.size());
      a.ulValueLen = it->second.size() + (a.type == CKA_VALUE ? M->desvios.valorAMais : 0);
    }
  }
  return rv;
}

CK_RV assinarInicio(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE k) {
  if (k != kChave) return CKR_KEY_HANDLE_INVALID;
  M->assinando[h] = true;
  return CKR_OK;
}

CK_RV assinar(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR saida, CK_ULONG_PTR n) {
  if (!M->assinando[h]) return CKR_OPERATION_NOT_INITIALIZED;
  const Desvios& d = M->desvios;
  if (d.assinaturaPedida) {
    *n = *d.assinaturaPedida;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (*n < kTamanhoAssinatura) {
    *n = kTamanhoAssinatura;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memset(saida, 0x5A, kTamanhoAssinatura);
  *n = kTamanhoAssinatura + d.assinaturaAMais;
  M->assinando[h] = false;
  return CKR_OK;
}

class ModuloFalso : public ::testing::Test {
 protected:
  void SetUp() override {
    chave_ = teste::gerarChave(teste::TipoChave::P256);
    der_ = teste::der(teste::gerarCertificado(chave_.get()).get());
    const Bytes id = {'K', '1'};
    modulo_.objetos[kCertificado] = {{CKA_CLASS, ulong(CKO_CERTIFICATE)},
                                     {CKA_CERTIFICATE_TYPE, ulong(CKC_X_509)},
                                     {CKA_VALUE, der_},
                                     {CKA_ID, id}};
    modulo_.objetos[kChave] = {{CKA_CLASS, ulong(CKO_PRIVATE_KEY)}, {CKA_ID, id}};
    M = &modulo_;
    funcoes_.version = {2, 40};
    funcoes_.C_GetSlotList = slotList;
    funcoes_.C_GetTokenInfo = tokenInfo;
    funcoes_.C_OpenSession = abrir;
    funcoes_.C_CloseSession = fechar;
    funcoes_.C_GetSessionInfo = sessaoInfo;
    funcoes_.C_FindObjectsInit = buscarInicio;
    funcoes_.C_FindObjects = buscarMais;
    funcoes_.C_FindObjectsFinal = buscarFim;
    funcoes_.C_GetAttributeValue = atributos;
    funcoes_.C_SignInit = assinarInicio;
    funcoes_.C_Sign = assinar;
    api_ = internal::pkcs11DeModulos(
        [](const pin::Pedido&) -> core::Resultado<pin::Pin> {
          return std::unexpected(core::Erro("sem PIN aqui"));
        },
        {&funcoes_});
  }
  void TearDown() override {
    api_.reset();
    EXPECT_TRUE(modulo_.sessoes.empty()) << "a session was left open";
    M = nullptr;
  }

  // The DER of every certificate listed and, if asked, a context of the first.
  std::vector<Bytes> listar(Contexto* primeiro = nullptr) {
    std::vector<Bytes> ders;
    auto s = api_->abrirStore("MY");
    EXPECT_TRUE(s.has_value());
    for (Contexto c = api_->proximo(*s, 0); c != 0; c = api_->proximo(*s, c)) {
      const auto b = api_->bytes(c);
      ders.emplace_back(b.begin(), b.end());
      if (primeiro != nullptr && *primeiro == 0) *primeiro = api_->duplicar(c);
    }
    api_->fecharStore(*s);
    return ders;
  }

  teste::Chave chave_;
  Bytes der_;
  Modulo modulo_;
  CK_FUNCTION_LIST funcoes_{};
  std::shared_ptr<Api> api_;
};

TEST_F(ModuloFalso, ListagemSoComOQueOModuloEscreveu) {
  const struct {
    const char* caso;
    Desvios desvios;
    bool listado;
  } casos[] = {
      {"módulo fiel", {}, true},
      {"um atributo por vez", {.modeloRecusado = true}, true},
      {"contagem de slots além do espaço dado", {.slotsAlemDoEspaco = true}, false},
      {"contagem de slots sem tamanho possível", {.slotsContados = CK_ULONG{1} << 60}, false},
      {"lista de slots que nunca se acerta", {.slotsSemFim = true}, false},
      {"valor mais longo que o escrito, um atributo por vez",
       {.modeloRecusado = true, .valorAMais = 100},
       false},
      {"mais objetos que o espaço dado", {.objetosAlemDoEspaco = true}, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    modulo_.desvios = c.desvios;
    const std::vector<Bytes> ders = listar();
    EXPECT_EQ(ders, c.listado ? std::vector<Bytes>{der_} : std::vector<Bytes>{});
  }
}

TEST_F(ModuloFalso, AssinaturaNuncaAlemDoBuffer) {
  const struct {
    const char* caso;
    Desvios desvios;
    Status status;
    std::uint32_t escritos;
  } casos[] = {
      {"módulo fiel", {}, 0, kTamanhoAssinatura},
      {"pede um buffer de tamanho que assinatura nenhuma tem",
       {.assinaturaPedida = CK_ULONG{1} << 40},
       kFalhaInterna,
       0},
      {"diz ter escrito além do buffer", {.assinaturaAMais = 1}, kFalhaInterna, 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    Contexto contexto = 0;
    ASSERT_EQ(listar(&contexto).size(), 1u);
    auto chave = api_->adquirirChave(contexto, kAdquirirSoNCrypt);
    ASSERT_TRUE(chave.has_value()) << chave.error().mensagem();
    modulo_.desvios = c.desvios;
    const Bytes digest(32, 0x11);
    Bytes saida(kTamanhoAssinatura);
    const RespostaAssinatura r = api_->assinar(*chave, nullptr, digest, saida, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.escritos, c.escritos);
    modulo_.desvios = {};
    EXPECT_EQ(api_->liberarChave(*chave), 0u);
    EXPECT_TRUE(api_->liberar(contexto));
  }
}

}  // namespace
}  // namespace orvalis::platform::certstore
