#include "core/json.hpp"

#include <gtest/gtest.h>

namespace orvalis::core::json {
namespace {

struct Registro {
  std::string nome = "padrao";
  bool ativo = true;
  ListaTexto lista = std::vector<std::string>{"a", "b"};
  std::string exato = "";  // "NOME": only an exact key reaches it

  bool operator==(const Registro&) const = default;
};

Resultado<void> decodificarEm(Registro& r, std::string_view texto, Modo modo) {
  const Membro membros[] = {
      {"nome", &r.nome},  {"ativo", &r.ativo}, {"lista", &r.lista},
      {"NOME", &r.exato}, {"token", &r.exato},
  };
  return decodificar(texto, membros, modo);
}

Registro com(auto&& mudar) {
  Registro r;
  mudar(r);
  return r;
}

TEST(JsonDecodificar, RegrasDeMembros) {
  using V = std::vector<std::string>;
  const struct {
    const char* nome;
    std::string texto;
    Registro esperado;
  } casos[] = {
      {"objeto vazio mantém tudo", "{}", Registro{}},
      {"texto", R"({"nome":"x"})", com([](Registro& r) { r.nome = "x"; })},
      {"sem caixa", R"({"Nome":"x"})", com([](Registro& r) { r.nome = "x"; })},
      {"exata preferida", R"({"NOME":"y"})", com([](Registro& r) { r.exato = "y"; })},
      {"duplicadas: a última vence", R"({"nome":"1","nOmE":"2","nome":"3","NoMe":"4"})",
       com([](Registro& r) { r.nome = "4"; })},
      {"kelvin casa com k",
       "{\"to\xE2\x84\xAA"
       "en\":\"z\"}",
       com([](Registro& r) { r.exato = "z"; })},
      {"s longo casa com s", "{\"nome\":\"q\",\"ATIVO\":false,\"li\xC5\xBFta\":[]}",
       com([](Registro& r) {
         r.nome = "q";
         r.ativo = false;
         r.lista = V{};
       })},
      {"null mantém texto e lógico", R"({"nome":null,"ativo":null})", Registro{}},
      {"null esvazia a lista", R"({"lista":null})", com([](Registro& r) { r.lista.reset(); })},
      {"lista vazia", R"({"lista":[]})", com([](Registro& r) { r.lista = V{}; })},
      {"lista substitui", R"({"lista":["x",null,"\u003c"]})", com([](Registro& r) {
         r.lista = V{"x", "", "<"};
       })},
      {"desconhecidas ignoradas",
       R"({"outra":{"nome":"n","l":[1,{"a":[]}]},"x":1.5e3,"nome":"ok"})",
       com([](Registro& r) { r.nome = "ok"; })},
      {"topo null", "null", Registro{}},
      {"espaços em volta", " \r\n\t{\"ativo\":false} \n",
       com([](Registro& r) { r.ativo = false; })},
      {"utf-8 inválido vira U+FFFD", "{\"nome\":\"a\xff\xe2\x82z\"}",
       com([](Registro& r) { r.nome = "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"; })},
      {"escapes", R"({"nome":"\u00e7\n\"\\\ud83d\ude00"})",
       com([](Registro& r) { r.nome = "\u00e7\n\"\\\U0001F600"; })},
  };
  for (const auto& c : casos) {
    for (Modo modo : {Modo::DocumentoInteiro, Modo::PrimeiroValor}) {
      Registro r;
      const auto res = decodificarEm(r, c.texto, modo);
      ASSERT_TRUE(res.has_value()) << c.nome << ": " << res.error().mensagem();
      EXPECT_TRUE(r == c.esperado) << c.nome;
    }
  }
}

TEST(JsonDecodificar, Erros) {
  const struct {
    const char* nome;
    std::string texto;
    Modo modo;
    std::string mensagem;  // prefix of the message
  } casos[] = {
      {"número em texto", R"({"nome":1})", Modo::DocumentoInteiro,
       R"(json: cannot unmarshal number into field "nome" of type string)"},
      {"texto em lógico", R"({"ativo":"true"})", Modo::PrimeiroValor,
       R"(json: cannot unmarshal string into field "ativo" of type bool)"},
      {"objeto em texto", R"({"nome":{}})", Modo::PrimeiroValor,
       R"(json: cannot unmarshal object into field "nome")"},
      {"lista em texto", R"({"nome":["a"]})", Modo::PrimeiroValor,
       R"(json: cannot unmarshal array into field "nome")"},
      {"texto em lista", R"({"lista":"a"})", Modo::PrimeiroValor,
       R"(json: cannot unmarshal string into field "lista")"},
      {"número na lista", R"({"lista":["a",2]})", Modo::PrimeiroValor,
       "json: cannot unmarshal number into a list element"},
      {"lista aninhada", R"({"lista":[["a"]]})", Modo::PrimeiroValor,
       "json: cannot unmarshal array into a list element"},
      {"topo lista", "[]", Modo::DocumentoInteiro, "json: cannot unmarshal array into an object"},
      {"topo texto", R"("x")", Modo::PrimeiroValor, "json: cannot unmarshal string"},
      {"topo número", "12", Modo::DocumentoInteiro, "json: cannot unmarshal number"},
      {"vazio, documento", "", Modo::DocumentoInteiro, "unexpected end of JSON input"},
      {"vazio, primeiro valor", " \n", Modo::PrimeiroValor, "EOF"},
      {"truncado, documento", R"({"nome":"x")", Modo::DocumentoInteiro,
       "unexpected end of JSON input"},
      {"truncado, primeiro valor", R"({"nome":"x)", Modo::PrimeiroValor, "unexpected EOF"},
      {"sobra após o valor", "{} x", Modo::DocumentoInteiro, "invalid character 'x' at offset 3"},
      {"segundo valor", "{}{}", Modo::DocumentoInteiro, "invalid character '{' at offset 2"},
      {"sintaxe", R"({"nome" "x"})", Modo::PrimeiroValor, "invalid character '\"' at offset 8"},
      {"vírgula sobrando", R"({"nome":"x",})", Modo::PrimeiroValor, "invalid character '}'"},
      {"sintaxe vence tipo", R"({"nome":1,)", Modo::DocumentoInteiro,
       "unexpected end of JSON input"},
  };
  for (const auto& c : casos) {
    Registro r;
    const auto res = decodificarEm(r, c.texto, c.modo);
    ASSERT_FALSE(res.has_value()) << c.nome;
    EXPECT_TRUE(res.error().mensagem().starts_with(c.mensagem))
        << c.nome << ": " << res.error().mensagem();
  }
}

TEST(JsonDecodificar, FimInesperadoETextoAposOPrimeiroValor) {
  Registro r;
  EXPECT_EQ(decodificarEm(r, R"({"nome":"abc)", Modo::PrimeiroValor).error().tipo(),
            TipoErro::FimInesperado);
  EXPECT_EQ(decodificarEm(r, "", Modo::PrimeiroValor).error().tipo(), TipoErro::FimInesperado);
  EXPECT_NE(decodificarEm(r, "{\"nome\":1}", Modo::PrimeiroValor).error().tipo(),
            TipoErro::FimInesperado);

  // Only the first value is read: what follows it, even malformed, is ignored.
  Registro s;
  ASSERT_TRUE(decodificarEm(s, R"({"nome":"a"}{"nome":"b"} lixo)", Modo::PrimeiroValor));
  EXPECT_EQ(s.nome, "a");
  ASSERT_TRUE(decodificarEm(s, "null garbage", Modo::PrimeiroValor));
}

TEST(JsonEscrever, EscapesDeTexto) {
  const struct {
    std::string entrada;
    const char* saida;
  } casos[] = {
      {"", R"("")"},
      {"simples", R"("simples")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"barra \\ e /", R"("barra \\ e /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      {"ação — ok", "\"ação — ok\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xffz\xe2\x82", R"("a\ufffdz\ufffd\ufffd")"},
  };
  for (const auto& c : casos) {
    std::string s;
    escreverTexto(s, c.entrada);
    EXPECT_EQ(s, c.saida);
  }
}

}  // namespace
}  // namespace orvalis::core::json
