/*
 * GoogleTest cases for the JSON helpers: exact number text through Parse and Dump, compact sorted
 * output without HTML escaping, refusal of anything but one value, and conversion to and from
 * records. Two differential tests parse each text with the library and with Value::Parse. They
 * require both to refuse it, or both to give equal Values through FromJson, which exercises the
 * quick reader and the full parser alike.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace corvantis::base {
namespace {

TEST(JsonValue, NumbersKeepTheirExactText) {
  // Long integers, fractions and exponents reach the full parser and keep their text; so does the
  // 19-digit minimum int64.
  const std::pair<const char*, const char*> cases[] = {
      {"12345678901234567890", "12345678901234567890"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1.10", "1.10"},
      {"1e300", "1e300"},
      {"-0.0", "-0.0"},
      {"2E-3", "2E-3"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[0.1, 1.000000000000000000001]", "[0.1,1.000000000000000000001]"},
  };
  for (const auto& [in, out] : cases) {
    auto v = Value::Parse(in);
    ASSERT_TRUE(v.has_value()) << in;
    EXPECT_EQ(v->Dump(), out);
  }
}

TEST(JsonValue, WritesCompactSortedAndWithoutHTMLEscaping) {
  // Keys come out sorted, "<", "&" and U+2028 stay raw, and only the newline and the control byte
  // are escaped.
  auto v = Value::Parse(R"( {"b": "<a href='x'>&</a>", "a": [true, null, {"z": 1, "y": "\u2028\n\u0001"}]} )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Dump(), "{\"a\":[true,null,{\"y\":\"\xe2\x80\xa8\\n\\u0001\",\"z\":1}],\"b\":\"<a href='x'>&</a>\"}");
  EXPECT_EQ(v->Find("b")->AsString(), "<a href='x'>&</a>");
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(JsonValue, RefusesAnythingButOneValue) {
  for (const char* bad : {"", "{} {}", "[1,]", "{\"a\":1", "01", "nul", "\"\\x\"", "[1] x"}) {
    EXPECT_FALSE(Value::Parse(bad).has_value()) << bad;
  }
  // 5000 nested lists exceed kMaxDepth, so Builder refuses them.
  std::string deep(5000, '[');
  EXPECT_FALSE(Value::Parse(deep + std::string(5000, ']')).has_value());
}

// Texts that a quick reader takes and texts it leaves to the full parser (fractions,
// \u escapes, bytes outside ASCII, long integers, deep nesting, errors) read the same as
// the JSON library reads them.
TEST(JsonValue, ReadsAsTheJsonLibraryDoes) {
  // 300 levels exceed QuickReader's limit of 200 and go to the full parser; 1000 is the deepest
  // Builder accepts.
  std::string deep300 = std::string(300, '[') + std::string(300, ']');
  std::string deep1000 = std::string(1000, '[') + std::string(1000, ']');
  const std::string cases[] = {
      R"j({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x","arguments":{"code":"print(1)"}}})j",
      " \t\r\n[ 1 , -2 , 0 , -0 , true , false , null , \"\" , {} , [] ] \n",
      R"(["\"\\\/\b\f\n\r\t", "a\u0041\u00e9", "\ud83d\ude00", "\ud83d"])",
      "[\"caf\xc3\xa9\", \"\xff\", \"a\x7f\", \"tab\there\"]",
      R"({"a":1,"a":2,"b":{"a":[]}})",
      "[123456789012345678, 1234567890123456789, -123456789012345678, -9223372036854775808]",
      "[1e400]", "[-1e400]",
      deep300,
      deep1000,
      "\xef\xbb\xbf{}",
      "[1,]", "[,1]", "{\"a\" 1}", "{\"a\":}", "{a:1}", "{\"a\":1,}", "[01]", "[-]", "[1.]", "[-a]",
      "[tru]", "[truex]", "nulll", "\"abc", "\"a\\", "[1 2]", "{} x", "", "   ", "[\"\\x\"]", "[\"a\nb\"]",
  };
  for (const std::string& text : cases) {
    // The library, with exceptions off, is the reference: a discarded result means it refused the
    // text.
    const Json lib = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    auto v = Value::Parse(text);
    if (lib.is_discarded()) {
      EXPECT_FALSE(v.has_value()) << text;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v, Value::FromJson(lib)) << text;  // (fractions and long numbers: the test above)
  }
}

// Strings long enough for the quick reader to look many characters at a time, with one
// character that ends or breaks a plain run at each place: each reads as the JSON library
// reads it (or is refused as it refuses it).
TEST(JsonValue, LongStringsReadAsTheJsonLibraryDoes) {
  // Each break is an escape, a quote, a control byte, 0x7f, a two-byte UTF-8 letter, an invalid
  // byte or a raw tab.
  const std::string breaks[] = {"\\\"", "\\n", "\\\\", "\\u0041", "\"", "\x01", "\x1f", "\x7f",
                                "\xc3\xa9", "\xff", "\t"};
  // Lengths up to 80 put the break inside and across the 8-, 16- and 32-byte steps of the quick
  // reader's scan.
  for (size_t n = 0; n <= 80; ++n) {
    const std::string plain(n, 'x');
    for (const std::string& b : breaks) {
      for (size_t at = 0; at <= n; ++at) {
        // The member after the string checks that reading carries on correctly past it.
        const std::string text = "{\"k\":\"" + plain.substr(0, at) + b + plain.substr(at) + "\",\"n\":[1]}";
        const Json lib = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        auto v = Value::Parse(text);
        if (lib.is_discarded()) {
          EXPECT_FALSE(v.has_value()) << text;
          continue;
        }
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_EQ(*v, Value::FromJson(lib)) << text;
      }
    }
    // A plain run of each length must read back unchanged.
    auto v = Value::Parse("[\"" + plain + "\"]");
    ASSERT_TRUE(v.has_value()) << n;
    EXPECT_EQ(v->AsArray().at(0).AsString(), plain);
  }
}

TEST(JsonValue, InvalidUTF8BecomesReplacementCharacter) {
  Value v = Value::String("a\xff" "b");
  EXPECT_EQ(v.Dump(), "\"a\xef\xbf\xbd" "b\"");
}

TEST(JsonValue, ConvertsToAndFromRecords) {
  // 18446744073709551615 exceeds int64, so ToJson must give it as an unsigned number.
  auto v = Value::Parse(R"({"n": 42, "big": 18446744073709551615, "f": 1.5, "s": "x"})");
  ASSERT_TRUE(v.has_value());
  Json j = v->ToJson();
  EXPECT_EQ(j["n"].get<int64_t>(), 42);
  EXPECT_EQ(j["big"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(j["f"].get<double>(), 1.5);
  // 1.5 round-trips because the library writes the double back as the same text, "1.5".
  EXPECT_EQ(Value::FromJson(j), *v);
}

TEST(Json, RecordsKeepMemberOrderAndDumpWithoutEscaping) {
  // Unlike Value, records keep members in the order they are set.
  Json j;
  j["z"] = 1;
  j["a"] = "<&>";
  EXPECT_EQ(DumpCompact(j), R"({"z":1,"a":"<&>"})");
  EXPECT_EQ(DumpIndented(j), "{\n  \"z\": 1,\n  \"a\": \"<&>\"\n}");
  EXPECT_FALSE(ParseJson("{").has_value());
}

}  // namespace
}  // namespace corvantis::base
