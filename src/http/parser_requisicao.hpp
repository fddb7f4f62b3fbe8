// The request parser of a listener's connections.
#pragma once

#include "core/memoria_segura.hpp"
#include "http/http_mensagem.hpp"

namespace orvalis::http::internal {

// Request parser that keeps the header fields in arrival order (Beast's own
// fields group repeated names) and puts body bytes straight where they go.
class ParserRequisicao final : public bhttp::basic_parser<true> {
 public:
  // The header fields go to `cabecalhos`, which must outlive the parser; one
  // past `maxCampos` fails the parse with bhttp::error::header_limit.
  ParserRequisicao(Cabecalhos& cabecalhos, std::size_t maxCampos)
      : cabecalhos_(&cabecalhos), maxCampos_(maxCampos) {}

  std::string metodo;
  std::string alvo;
  int versao = 11;

  // From now on fields (a chunked body's trailer) are parsed and dropped.
  void pararCabecalhos() { cabecalhos_ = nullptr; }

  // From now on body bytes go to `destino` (dropped when null) until `maximo`
  // of them were taken; the parser then stops with need_buffer.
  void receberCorpo(core::TextoSeguro* destino, std::size_t maximo) {
    destino_ = destino;
    maximo_ = maximo;
    recebidos_ = 0;
  }
  std::size_t recebidos() const { return recebidos_; }
  bool corpoCheio() const { return recebidos_ >= maximo_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view a, int v,
                       beast::error_code&) override {
    metodo = texto(m);
    alvo = texto(a);
    versao = v;
    if (cabecalhos_ != nullptr) cabecalhos_->reserve(12);  // what browsers send, grown once
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view nome, beast::string_view valor,
                     beast::error_code& ec) override {
    if (cabecalhos_ == nullptr) return;
    if (cabecalhos_->size() >= maxCampos_) {
      ec = bhttp::error::header_limit;
      return;
    }
    cabecalhos_->emplace_back(texto(nome), texto(valor));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& tamanho,
                         beast::error_code&) override {
    if (destino_ != nullptr && tamanho) {
      destino_->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*tamanho, maximo_)));
    }
  }
  std::size_t on_body_impl(beast::string_view dados, beast::error_code& ec) override {
    return guardar(dados, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view dados,
                                 beast::error_code& ec) override {
    return guardar(dados, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t guardar(beast::string_view dados, beast::error_code& ec) {
    if (recebidos_ >= maximo_) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(dados.size(), maximo_ - recebidos_);
    if (destino_ != nullptr) destino_->append(dados.data(), n);
    recebidos_ += n;
    return n;
  }

  Cabecalhos* cabecalhos_;
  std::size_t maxCampos_;
  core::TextoSeguro* destino_ = nullptr;
  std::size_t maximo_ = 0;
  std::size_t recebidos_ = 0;
};

}  // namespace orvalis::http::internal
