/*
 * Decodes JSON texts into plain variables through a table that maps key names to destination
 * pointers, then checks the values, the error kind and the error message. Most decoding tests go
 * through one helper that binds a record with known defaults, so a value that was wrongly touched
 * shows up as a difference. Where both modes are run, the same text must behave alike whether the
 * whole document or just the first value is read. The last test covers the opposite direction,
 * writing a string as JSON text.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace orvalis::core::json {
namespace {

// The defaults of the first three members are deliberately not empty, so a member left alone can
// be told from one overwritten with an empty value.
struct Registro {
  std::string nome = "padrao";
  bool ativo = true;
  ListaTexto lista = std::vector<std::string>{"a", "b"};
  std::string exato = "";  // "NOME": only an exact key reaches it

  // Comparing every member means a row also proves that the members it does not mention kept their
  // defaults.
  bool operator==(const Registro&) const = default;
};

Resultado<void> decodificarEm(Registro& r, std::string_view texto, Modo modo) {
  // The table holds pointers into r, so decoding writes straight into the caller's record. Two
  // names differ only in case: an exact match wins, and any other spelling, such as NoMe, goes to
  // the first entry. The last two names share one destination.
  const Membro membros[] = {
      {"nome", &r.nome},  {"ativo", &r.ativo}, {"lista", &r.lista},
      {"NOME", &r.exato}, {"token", &r.exato},
  };
  return decodificar(texto, membros, modo);
}

// Builds an expected record by applying the change to a default one, so a row states just what
// differs.
Registro com(auto&& mudar) {
  Registro r;
  mudar(r);
  return r;
}

// Keys match without regard to case, including the Unicode characters that fold to ASCII letters,
// such as the Kelvin sign to k. Bad UTF-8 is replaced byte by byte: a lone \xff and the two bytes
// of a cut sequence give three U+FFFD, not two.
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
         // The bytes C5 BF are U+017F, the long s, which folds to s and so reaches the list. An
         // empty array gives a list that is present but empty, unlike null, which removes it.
         r.nome = "q";
         r.ativo = false;
         r.lista = V{};
       })},
      {"null mantém texto e lógico", R"({"nome":null,"ativo":null})", Registro{}},
      {"null esvazia a lista", R"({"lista":null})", com([](Registro& r) { r.lista.reset(); })},
      {"lista vazia", R"({"lista":[]})", com([](Registro& r) { r.lista = V{}; })},
      {"lista substitui", R"({"lista":["x",null,"\u003c"]})", com([](Registro& r) {
         // The new array replaces the defaults a and b instead of extending them. A null element
         // becomes an empty string, whereas null for a whole string member leaves the old value.
         r.lista = V{"x", "", "<"};
       })},
      {"desconhecidas ignoradas",
       R"({"outra":{"nome":"n","l":[1,{"a":[]}]},"x":1.5e3,"nome":"ok"})",
       com([](Registro& r) { r.nome = "ok"; })},
      {"topo null", "null", Registro{}},
      {"marca de ordem de bytes", "\xEF\xBB\xBF{\"nome\":\"b\"}",
       com([](Registro& r) { r.nome = "b"; })},
      {"desconhecidas de toda forma",
       R"({"a":"\u0000\ud83d","b":[],"c":{},"d":[[[]],{"e":[null,true,false,-0.5E+2]}],"f":"")"
       R"(,"nome":"ok"})",
       com([](Registro& r) { r.nome = "ok"; })},
      {"chave com escapes", R"({"n\u006fme":"e","\u0041TIVO":false})", com([](Registro& r) {
         r.nome = "e";
         r.ativo = false;
       })},
      {"espaços em volta", " \r\n\t{\"ativo\":false} \n",
       com([](Registro& r) { r.ativo = false; })},
      {"utf-8 inválido vira U+FFFD", "{\"nome\":\"a\xff\xe2\x82z\"}",
       com([](Registro& r) { r.nome = "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"; })},
      {"escapes", R"({"nome":"\u00e7\n\"\\\ud83d\ude00"})",
       com([](Registro& r) { r.nome = "\u00e7\n\"\\\U0001F600"; })},
  };
  for (const auto& c : casos) {
    // Nothing but whitespace follows the value in these texts, so both modes have to accept them
    // with the same result. The record is rebuilt for each mode so that values from the first run
    // cannot hide a failure in the second.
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
    // The mode also selects the wording for input that ends early: a whole document reports an
    // unexpected end of JSON input, the first-value mode reports EOF when there was no value at
    // all and unexpected EOF when one had begun.
    Modo modo;
    // Offsets count bytes from zero. In the row with a bad \q escape the opening quote of the
    // value is byte 8, a and b are 9 and 10, the backslash is 11, and the reported byte is the q
    // at 12.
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
      // Inside a text the byte is not shown: the text may be a password.
      {"escape inválido", R"({"nome":"ab\q"})", Modo::PrimeiroValor,
       "invalid character in string literal at offset 12"},
      {"escape \\u curto", R"({"nome":"\u12"})", Modo::PrimeiroValor,
       "invalid character in string literal at offset 13"},
      {"controle no texto", "{\"nome\":\"a\x01\"}", Modo::PrimeiroValor,
       "invalid character in string literal at offset 10"},
      {"byte inválido fora do texto", "{\"nome\":\xff}", Modo::PrimeiroValor,
       "invalid character '\\xff' at offset 8"},
      {"texto fora do lugar, aberto", R"({"nome":"x" "y)", Modo::PrimeiroValor,
       "invalid character '\"' at offset 12"},
  };
  for (const auto& c : casos) {
    Registro r;
    const auto res = decodificarEm(r, c.texto, c.modo);
    ASSERT_FALSE(res.has_value()) << c.nome;
    // Comparing a prefix lets rows omit the ending of a message, such as the type name, when it is
    // not what they check.
    EXPECT_TRUE(res.error().mensagem().starts_with(c.mensagem))
        << c.nome << ": " << res.error().mensagem();
  }
}

TEST(JsonDecodificar, FimInesperadoETextoAposOPrimeiroValor) {
  Registro r;
  // Both an open string and an empty input count as an unexpected end, although their messages
  // differ. A complete object with a value of the wrong type does not.
  EXPECT_EQ(decodificarEm(r, R"({"nome":"abc)", Modo::PrimeiroValor).error().tipo(),
            TipoErro::FimInesperado);
  EXPECT_EQ(decodificarEm(r, "", Modo::PrimeiroValor).error().tipo(), TipoErro::FimInesperado);
  EXPECT_NE(decodificarEm(r, "{\"nome\":1}", Modo::PrimeiroValor).error().tipo(),
            TipoErro::FimInesperado);

  // Only the first value is read: what follows it, even malformed, is ignored.
  Registro s;
  ASSERT_TRUE(decodificarEm(s, R"({"nome":"a"}{"nome":"b"} lixo)", Modo::PrimeiroValor));
  EXPECT_EQ(s.nome, "a");
  // A top-level null is a complete value, so reading stops there and the word after it is not
  // examined.
  ASSERT_TRUE(decodificarEm(s, "null garbage", Modo::PrimeiroValor));
}

// The same key, null and type rules must hold when the destination is a TextoSeguro instead of a
// std::string.
TEST(JsonDecodificar, MembroTextoSeguro) {
  TextoSeguro senha = "anterior";
  bool ativo = true;
  const Membro membros[] = {{"senha", &senha}, {"ativo", &ativo}};
  // One hundred characters force the destination to grow well beyond the short value decoded
  // before it.
  const std::string longa(100, 'x');
  ASSERT_TRUE(decodificar(R"({"SENHA":"a\u00e7\n"})", membros, Modo::PrimeiroValor));
  EXPECT_EQ(senha, "a\u00e7\n");
  ASSERT_TRUE(decodificar(R"({"senha":")" + longa + R"("})", membros, Modo::PrimeiroValor));
  EXPECT_EQ(std::string_view(senha), longa);
  ASSERT_TRUE(decodificar(R"({"senha":null})", membros, Modo::PrimeiroValor));
  EXPECT_EQ(std::string_view(senha), longa);
  const auto r = decodificar(R"({"senha":true})", membros, Modo::PrimeiroValor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(),
            R"(json: cannot unmarshal bool into field "senha" of type string)");
  // A type error leaves the earlier value in place, as null did above.
  EXPECT_EQ(std::string_view(senha), longa);
}

// A \u escape of half a surrogate pair stands for U+FFFD, and the escape after
// it is read on its own, as Go does.
TEST(JsonDecodificar, Surrogates) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A valid pair combines as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00): for d83d and de00
  // that is 0x10000 + 0xF400 + 0x200 = 0x1F600. With two high halves in a row, the first becomes
  // U+FFFD and the second still pairs with the low half after it. After an escaped backslash,
  // ude00 is ordinary text.
  const struct {
    const char* texto;
    std::string esperado;
  } casos[] = {
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uD83D\uDE00")", "\U0001F600"},
      {R"("\udbff\udfff")", "\U0010FFFF"},
      {R"("\ud800\udc00")", "\U00010000"},
      {R"("\ud83d")", fffd},
      {R"("\ude00")", fffd},
      {R"("a\ud83dz")", "a" + fffd + "z"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\n")", fffd + "\n"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83d\ud83d\ude00")", fffd + "\U0001F600"},
      {R"("\ud83d\\ude00")", fffd + "\\ude00"},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},  // a surrogate written in UTF-8
  };
  for (const auto& c : casos) {
    std::string nome;
    const Membro membros[] = {{"nome", &nome}};
    const std::string texto = std::string(R"({"nome":)") + c.texto + "}";
    ASSERT_TRUE(decodificar(texto, membros, Modo::DocumentoInteiro)) << c.texto;
    EXPECT_EQ(nome, c.esperado) << c.texto;
  }
}

// The number sits under an unknown key, so it is checked for form and not converted. That is why
// 1e999 passes although a double cannot hold it.
TEST(JsonDecodificar, GramaticaDosNumeros) {
  const struct {
    const char* numero;
    bool valido;
  } casos[] = {
      {"0", true},    {"-0", true},    {"12", true},  {"1.5", true},    {"-0.25e-3", true},
      {"1E+2", true}, {"1e999", true}, {"01", false}, {".5", false},    {"+1", false},
      {"1.", false},  {"1.e5", false}, {"-", false},  {"--1", false},   {"1e", false},
      {"1e+", false}, {"0x1", false},  {"-a", false}, {"1.5.2", false},
  };
  for (const auto& c : casos) {
    Registro r;
    const std::string texto = std::string(R"({"outra":)") + c.numero + R"(,"nome":"ok"})";
    const auto res = decodificarEm(r, texto, Modo::DocumentoInteiro);
    EXPECT_EQ(res.has_value(), c.valido) << c.numero;
    // Reaching the member after the number shows that skipping stopped exactly at its last
    // character.
    if (c.valido) {
      EXPECT_EQ(r.nome, "ok") << c.numero;
    }
  }
}

// Unknown keys are skipped whatever they hold; nesting is refused past its
// limit wherever it occurs, without recursion, so a deep text cannot exhaust
// the stack.
TEST(JsonDecodificar, AninhamentoProfundo) {
  // Even levels open an array and odd ones an object, so two levels give [{"k":1}]. The closing
  // loop walks the same indices backwards to pair each bracket.
  auto aninhado = [](std::size_t niveis) {
    std::string s;
    for (std::size_t i = 0; i < niveis; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += "1";
    for (std::size_t i = niveis; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
  };
  // The top-level object is the first level.
  Registro r;
  // The enclosing object adds one level: 1 + 9999 is exactly 10000, the deepest text accepted.
  ASSERT_TRUE(decodificarEm(r, R"({"outra":)" + aninhado(9999) + R"(,"nome":"fim"})",
                            Modo::DocumentoInteiro));
  EXPECT_EQ(r.nome, "fim");

  // The first two rows reach 1 + 10000 levels and the third has 10001 of its own, one past the
  // limit. The last is both too deep and unclosed, and the depth error wins because the limit is
  // met before the text ends.
  const struct {
    const char* nome;
    std::string texto;
  } demais[] = {
      {"chave desconhecida", R"({"outra":)" + aninhado(10000) + "}"},
      {"elemento da lista", R"({"lista":)" + aninhado(10000) + "}"},
      {"topo", aninhado(10001)},
      {"aberto e truncado", R"({"outra":)" + std::string(1'000'000, '[')},
  };
  for (const auto& c : demais) {
    for (Modo modo : {Modo::DocumentoInteiro, Modo::PrimeiroValor}) {
      Registro s;
      const auto res = decodificarEm(s, c.texto, modo);
      ASSERT_FALSE(res.has_value()) << c.nome;
      EXPECT_TRUE(res.error().mensagem().starts_with("json: nesting deeper than 10000 levels"))
          << c.nome << ": " << res.error().mensagem();
      // A refused text must leave the record as it was, even when the deep value sits inside a
      // list that would have been assigned.
      EXPECT_TRUE(s == Registro{}) << c.nome;
    }
  }
  // Just within the limit, a list element that nests is a type error, not a depth one.
  Registro t;
  // The outer array is the list itself, so its first element is an object, which is the type the
  // message names.
  const auto res = decodificarEm(t, R"({"lista":)" + aninhado(9999) + "}", Modo::PrimeiroValor);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().mensagem(),
            "json: cannot unmarshal object into a list element of type string");
}

// A text cut anywhere inside the value is TipoErro::FimInesperado (the HTTP
// layer reads it as a body cut at its size limit); a text that is wrong before
// it ends is not.
TEST(JsonDecodificar, Truncamentos) {
  // Cuts fall inside keys, strings, escapes, a UTF-8 sequence, literals and numbers, and between
  // tokens. The last two texts would be type errors at the top level if complete, yet the early
  // end is what gets reported.
  const char* truncados[] = {
      "{",
      R"({"nome")",
      R"({"nome":)",
      R"({"nome": )",
      R"({"nome":"ab)",
      R"({"nome":"ab\)",
      R"({"nome":"\u00)",
      "{\"nome\":\"\xe2\x82",
      R"({"nome":"\ud83d\ude)",
      R"({"ativo":tr)",
      R"({"ativo":fals)",
      R"({"nome":nul)",
      R"({"x":-)",
      R"({"x":1.)",
      R"({"x":1e)",
      R"({"x":1e+)",
      R"({"x":12)",
      R"({"x":{"a":[1,{"b")",
      R"({"x":{"a":[1,)",
      R"({"lista":["a",)",
      R"({"lista":["a)",
      R"({"nome":"x",)",
      R"({"no)",
      "[",
      R"("abc)",
  };
  for (const char* texto : truncados) {
    for (Modo modo : {Modo::DocumentoInteiro, Modo::PrimeiroValor}) {
      Registro r;
      const auto res = decodificarEm(r, texto, modo);
      ASSERT_FALSE(res.has_value()) << texto;
      EXPECT_EQ(res.error().tipo(), TipoErro::FimInesperado) << texto;
      // The kind of error is the same in both modes; the message alone depends on the mode.
      EXPECT_EQ(res.error().mensagem(),
                modo == Modo::DocumentoInteiro ? "unexpected end of JSON input" : "unexpected EOF")
          << texto;
    }
  }
  // These texts also end early, but a byte that no continuation could make valid comes first, such
  // as the a after a minus sign or the digit after a leading zero.
  const char* errados[] = {
      R"({"nome":"x" "y)", R"({"x":-a)",  R"({"x":01)",       R"({"nome":"\q)",
      R"({"ativo":tx)",    R"({"x":1.e)", "{\"nome\":\"\x01", R"({,)",
  };
  for (const char* texto : errados) {
    Registro r;
    const auto res = decodificarEm(r, texto, Modo::PrimeiroValor);
    ASSERT_FALSE(res.has_value()) << texto;
    EXPECT_NE(res.error().tipo(), TipoErro::FimInesperado) << texto;
  }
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
    // Starting from an empty string makes the comparison cover exactly what one call writes,
    // surrounding quotes included.
    std::string s;
    escreverTexto(s, c.entrada);
    EXPECT_EQ(s, c.saida);
  }
}

}  // namespace
}  // namespace orvalis::core::json
