// No token access yet (PKCS #11 comes later): the personal store opens and is
// empty, so the agent lists no A3 certificate instead of failing.
#include "platform/certstore.hpp"

namespace orvalis::platform::certstore {
namespace {

constexpr Store kStoreVazio = 1;

class ApiVazia final : public Api {
 public:
  core::Resultado<Store> abrirStore(std::string_view) override { return kStoreVazio; }
  Contexto proximo(Store, Contexto) override { return 0; }
  std::span<const std::uint8_t> bytes(Contexto) override { return {}; }
  Contexto duplicar(Contexto contexto) override { return contexto; }
  bool liberar(Contexto) override { return true; }
  bool fecharStore(Store) override { return true; }
  core::Resultado<Chave> adquirirChave(Contexto, std::uint32_t) override {
    return std::unexpected(core::Erro("não há provedor de chaves neste sistema",
                                      core::TipoErro::Geral, static_cast<int>(kNaoSuportado)));
  }
  RespostaAssinatura assinar(Chave, const void*, std::span<const std::uint8_t>,
                             std::span<std::uint8_t>, std::uint32_t) override {
    return {kNaoSuportado, 0};
  }
  Status liberarChave(Chave) override { return 0; }
};

}  // namespace

std::shared_ptr<Api> sistema() { return std::make_shared<ApiVazia>(); }

}  // namespace orvalis::platform::certstore
