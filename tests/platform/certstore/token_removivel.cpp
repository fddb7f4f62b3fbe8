// A PKCS #11 module for tests that forwards to SoftHSM2 (or ORVALIS_TOKEN_REAL)
// and behaves as a card in a reader, driven from outside the process by files
// named in the environment:
// - ORVALIS_TOKEN_AUSENTE: while it exists every slot is empty, as a reader is
//   after its card is pulled. Pulling it out closes every session (and so ends
//   the login), as a real removal does; calls on those sessions then fail the
//   way a module reports a removed device. SoftHSM2 itself only sees the
//   tokens that existed when it started.
// - ORVALIS_TOKEN_TROCADO: while it exists the slot holds another token: same
//   objects, another serial number (a card swapped for another); the swap,
//   both ways, ends every session too.
// - ORVALIS_TOKEN_LENTO: while it exists, a search for objects first waits
//   the number of seconds the file holds (a slow card).
// - ORVALIS_TOKEN_GRANDE: while it exists, a signature into a buffer answers
//   that the buffer is too small for an absurd size (a buggy module).
// - ORVALIS_TOKEN_TENTATIVAS=n: the user PIN locks after n wrong ones in a row,
//   as a card's does (SoftHSM2 never locks it).
// Session handles are the lowest numbers free, as modules that index a table
// give them: a closed session's number soon names another session.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <p11-kit/pkcs11.h>

namespace {

CK_FUNCTION_LIST lista;
CK_FUNCTION_LIST* real;
std::mutex mu;  // guards everything below
bool presente = true;
bool trocado = false;
int erradas = 0;                                         // wrong user PINs in a row
std::map<CK_SESSION_HANDLE, CK_SESSION_HANDLE> sessoes;  // ours → the real module's

int tentativas() {
  const char* n = std::getenv("ORVALIS_TOKEN_TENTATIVAS");
  return n != nullptr ? std::atoi(n) : 0;
}

bool existe(const char* variavel) {
  const char* marca = std::getenv(variavel);
  return marca != nullptr && access(marca, F_OK) == 0;
}

// Needs mu.
void fecharTodas() {
  CK_SLOT_ID slots[16];
  CK_ULONG n = 16;
  if (real->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK) {
    for (CK_ULONG i = 0; i < n; ++i) real->C_CloseAllSessions(slots[i]);
  }
  sessoes.clear();
}

// Whether a token is in; on the way out, or when another comes in its place,
// every session is closed.
bool dentro() {
  const bool agora = !existe("ORVALIS_TOKEN_AUSENTE");
  const bool troca = existe("ORVALIS_TOKEN_TROCADO");
  std::lock_guard t(mu);
  if ((presente && !agora) || (agora && troca != trocado)) fecharTodas();
  presente = agora;
  if (agora) trocado = troca;
  return agora;
}

// The real module's handle for ours.
bool real_(CK_SESSION_HANDLE nossa, CK_SESSION_HANDLE& dela) {
  std::lock_guard t(mu);
  const auto it = sessoes.find(nossa);
  if (it == sessoes.end()) return false;
  dela = it->second;
  return true;
}

#define SESSAO(s, r)                        \
  CK_SESSION_HANDLE r;                      \
  if (!dentro()) return CKR_DEVICE_REMOVED; \
  if (!real_(s, r)) return CKR_SESSION_HANDLE_INVALID

CK_RV slotList(CK_BBOOL comToken, CK_SLOT_ID_PTR lista_, CK_ULONG_PTR n) {
  if (comToken && !dentro()) {
    *n = 0;
    return CKR_OK;
  }
  return real->C_GetSlotList(comToken, lista_, n);
}

CK_RV slotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  const CK_RV rv = real->C_GetSlotInfo(slot, info);
  if (rv == CKR_OK && !dentro()) info->flags &= ~CKF_TOKEN_PRESENT;
  return rv;
}

CK_RV tokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (!dentro()) return CKR_TOKEN_NOT_PRESENT;
  const CK_RV rv = real->C_GetTokenInfo(slot, info);
  const int limite = tentativas();
  std::lock_guard t(mu);
  if (rv == CKR_OK && trocado) std::memcpy(info->serialNumber, "OUTRO-TOKEN-0001", 16);
  if (rv == CKR_OK && limite > 0 && erradas >= limite) info->flags |= CKF_USER_PIN_LOCKED;
  if (rv == CKR_OK && limite > 0 && erradas == limite - 1) info->flags |= CKF_USER_PIN_FINAL_TRY;
  return rv;
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS f, CK_VOID_PTR a, CK_NOTIFY n,
                  CK_SESSION_HANDLE_PTR s) {
  if (!dentro()) return CKR_TOKEN_NOT_PRESENT;
  CK_SESSION_HANDLE h;
  const CK_RV rv = real->C_OpenSession(slot, f, a, n, &h);
  if (rv != CKR_OK) return rv;
  std::lock_guard t(mu);
  CK_SESSION_HANDLE nossa = 1;
  while (sessoes.contains(nossa)) ++nossa;
  sessoes[nossa] = h;
  *s = nossa;
  return CKR_OK;
}

CK_RV closeSession(CK_SESSION_HANDLE s) {
  SESSAO(s, r);
  {
    std::lock_guard t(mu);
    sessoes.erase(s);
  }
  return real->C_CloseSession(r);
}

CK_RV closeAll(CK_SLOT_ID slot) {
  std::lock_guard t(mu);
  sessoes.clear();
  return real->C_CloseAllSessions(slot);
}

CK_RV sessionInfo(CK_SESSION_HANDLE s, CK_SESSION_INFO_PTR i) {
  SESSAO(s, r);
  return real->C_GetSessionInfo(r, i);
}

CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE u, CK_UTF8CHAR_PTR p, CK_ULONG n) {
  SESSAO(s, r);
  const int limite = tentativas();
  if (u != CKU_USER || limite == 0) return real->C_Login(r, u, p, n);
  {
    std::lock_guard t(mu);
    if (erradas >= limite) return CKR_PIN_LOCKED;
  }
  const CK_RV rv = real->C_Login(r, u, p, n);
  std::lock_guard t(mu);
  if (rv == CKR_PIN_INCORRECT) ++erradas;
  if (rv == CKR_OK) erradas = 0;
  return rv;
}

CK_RV logout(CK_SESSION_HANDLE s) {
  SESSAO(s, r);
  return real->C_Logout(r);
}

CK_RV findInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  SESSAO(s, r);
  if (const char* lento = std::getenv("ORVALIS_TOKEN_LENTO"); existe("ORVALIS_TOKEN_LENTO")) {
    unsigned segundos = 0;
    if (FILE* f = std::fopen(lento, "r")) {
      if (std::fscanf(f, "%u", &segundos) != 1) segundos = 0;
      std::fclose(f);
    }
    sleep(segundos);
  }
  return real->C_FindObjectsInit(r, t, n);
}

CK_RV find(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR o, CK_ULONG m, CK_ULONG_PTR n) {
  SESSAO(s, r);
  return real->C_FindObjects(r, o, m, n);
}

CK_RV findFinal(CK_SESSION_HANDLE s) {
  SESSAO(s, r);
  return real->C_FindObjectsFinal(r);
}

CK_RV attributes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  SESSAO(s, r);
  return real->C_GetAttributeValue(r, o, t, n);
}

CK_RV signInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  SESSAO(s, r);
  return real->C_SignInit(r, m, k);
}

CK_RV sign(CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR a, CK_ULONG_PTR m) {
  SESSAO(s, r);
  if (a != nullptr && existe("ORVALIS_TOKEN_GRANDE")) {
    *m = ~CK_ULONG{0} / 2;
    return CKR_BUFFER_TOO_SMALL;
  }
  return real->C_Sign(r, d, n, a, m);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR saida) {
  if (real == nullptr) {
    const char* caminho = std::getenv("ORVALIS_TOKEN_REAL");
    void* h = dlopen(caminho != nullptr ? caminho : "/usr/lib/softhsm/libsofthsm2.so",
                     RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return CKR_GENERAL_ERROR;
    auto obter = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    if (obter == nullptr || obter(&real) != CKR_OK) return CKR_GENERAL_ERROR;
    lista = *real;
    lista.C_GetSlotList = slotList;
    lista.C_GetSlotInfo = slotInfo;
    lista.C_GetTokenInfo = tokenInfo;
    lista.C_OpenSession = openSession;
    lista.C_CloseSession = closeSession;
    lista.C_CloseAllSessions = closeAll;
    lista.C_GetSessionInfo = sessionInfo;
    lista.C_Login = login;
    lista.C_Logout = logout;
    lista.C_FindObjectsInit = findInit;
    lista.C_FindObjects = find;
    lista.C_FindObjectsFinal = findFinal;
    lista.C_GetAttributeValue = attributes;
    lista.C_SignInit = signInit;
    lista.C_Sign = sign;
  }
  *saida = &lista;
  return CKR_OK;
}
