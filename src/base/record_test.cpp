/*
 * Checks the record declarations from end to end. A Sample record holding one member of each
 * supported kind is written and compared with exact compact JSON. A table of inputs is then read
 * into fresh Samples, and each result is either written back and compared or has its error code
 * and message checked. Sample puts Required on must, OmitEmpty on note, count, pin and origins,
 * and Always on the rest, so the expected texts show each rule at work. A last test reads single
 * members through ReadMember by the same rules.
 */
#include "base/record.h"

#include <gtest/gtest.h>

namespace corvantis::base {
namespace {

// A nested record with one plain and one optional member; both use Rule::Always, so an absent icon
// still appears as null.
struct Pin {
  std::string name;
  std::optional<std::string> icon;
};
constexpr auto Fields(Tag<Pin>) { return std::tuple{Field{"name", &Pin::name}, Field{"icon", &Pin::icon}}; }

// Holds one member of each supported kind: text, integer, boolean, double, optionals, a nested
// record, lists, a map of strings, and raw Json and Value.
struct Sample {
  std::string must;
  int64_t n = 0;
  bool on = false;
  double ratio = 0;
  std::optional<std::string> maybe;
  std::string note;
  int64_t count = 0;
  std::optional<Pin> pin;
  std::vector<Pin> pins;
  std::vector<std::string> tags;
  std::map<std::string, std::string> headers;
  std::optional<std::vector<std::string>> origins;
  Json extra;
  Value raw;
};
constexpr auto Fields(Tag<Sample>) {
  using T = Sample;
  return std::tuple{Field{"must", &T::must, Rule::Required}, Field{"n", &T::n}, Field{"on", &T::on},
                    Field{"ratio", &T::ratio}, Field{"maybe", &T::maybe}, Field{"note", &T::note, Rule::OmitEmpty},
                    Field{"count", &T::count, Rule::OmitEmpty}, Field{"pin", &T::pin, Rule::OmitEmpty},
                    Field{"pins", &T::pins}, Field{"tags", &T::tags}, Field{"headers", &T::headers},
                    Field{"origins", &T::origins, Rule::OmitEmpty}, Field{"extra", &T::extra}, Field{"raw", &T::raw}};
}

// The written form of a default Sample. note, count, pin and origins are dropped as empty. must is
// written though empty, since Required only matters when reading. maybe, extra and raw are written
// as null.
constexpr const char* kZero =
    R"({"must":"","n":0,"on":false,"ratio":0.0,"maybe":null,"pins":[],"tags":[],"headers":{},"extra":null,"raw":null})";

TEST(Record, WritesDeclaredKeysInOrderOmittingEmptyAndNullingAbsent) {
  EXPECT_EQ(DumpCompact(WriteRecord(Sample{})), kZero);

  Sample s;
  s.must = "m";
  s.n = -7;
  s.on = true;
  s.ratio = 2.5;
  s.maybe = "";  // present though empty: written
  s.note = "n";
  s.count = 3;
  // The nested pin's absent icon is still written, as null, because its rule is Always.
  s.pin = Pin{"p", std::nullopt};
  s.pins = {Pin{"a", "i"}};
  s.tags = {"x", ""};
  // b is inserted before a, yet the output has a then b, because the map iterates in key order.
  s.headers = {{"b", "2"}, {"a", "1"}};
  s.origins = std::vector<std::string>{};  // present though empty: written
  s.extra = Json::parse(R"({"z":[1,{"y":null}]})");
  s.raw = Value::String("r");
  EXPECT_EQ(DumpCompact(WriteRecord(s)),
            R"({"must":"m","n":-7,"on":true,"ratio":2.5,"maybe":"","note":"n","count":3,)"
            R"("pin":{"name":"p","icon":null},"pins":[{"name":"a","icon":"i"}],"tags":["x",""],)"
            R"("headers":{"a":"1","b":"2"},"origins":[],"extra":{"z":[1,{"y":null}]},"raw":"r"})");
}

TEST(Record, ReadsByTheDeclarationsRules) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;  // the record read, written back; or the error's message
    bool ok = true;
  };
  // In the failure cases, a null whole record passes the object check and then fails as a missing
  // required member. Errors from a nested record or from a list element carry a "member <key>: "
  // prefix ahead of the inner message.
  const Case cases[] = {
      {"names without regard to case, unknown members ignored", R"({"MUST":"m","N":5,"Future":{"a":[1]}})",
       R"({"must":"m","n":5,"on":false,"ratio":0.0,"maybe":null,"pins":[],"tags":[],"headers":{},"extra":null,)"
       R"("raw":null})"},
      {"the last of two names differing in case counts", R"({"must":"a","Must":"b","n":1,"N":2})",
       R"({"must":"b","n":2,"on":false,"ratio":0.0,"maybe":null,"pins":[],"tags":[],"headers":{},"extra":null,)"
       R"("raw":null})"},
      {"null leaves members as they were", R"({"must":"","n":null,"maybe":null,"pin":null,"pins":null,"extra":null})",
       kZero},
      {"nested records and lists; a null element is a zero one",
       R"({"must":"m","pin":{"NAME":"p"},"pins":[{"name":"a","icon":"i"},null],"tags":["x",null],)"
       R"("headers":{"k":null,"j":"v"},"origins":["o"],"ratio":1,"extra":[true],"raw":{"b":1}})",
       R"({"must":"m","n":0,"on":false,"ratio":1.0,"maybe":null,"pin":{"name":"p","icon":null},)"
       R"("pins":[{"name":"a","icon":"i"},{"name":"","icon":null}],"tags":["x",""],"headers":{"j":"v","k":""},)"
       R"("origins":["o"],"extra":[true],"raw":{"b":1}})"},
      {"integers at the ends of int64", R"({"must":"m","n":-9223372036854775808,"count":9223372036854775807})",
       R"({"must":"m","n":-9223372036854775808,"on":false,"ratio":0.0,"maybe":null,"count":9223372036854775807,)"
       R"("pins":[],"tags":[],"headers":{},"extra":null,"raw":null})"},
      {"required member absent", R"({"n":1})", "member must is missing", false},
      {"required member null", R"({"must":null})", "member must is missing", false},
      {"null for the whole record", "null", "member must is missing", false},
      {"not an object", R"(["must"])", "the value is not a JSON object", false},
      {"text for a string", R"({"must":1})", "member must is not a string", false},
      {"integer as text", R"({"must":"m","n":"5"})", "member n is not an integer", false},
      {"integer with a fraction", R"({"must":"m","n":1.0})", "member n is not an integer", false},
      {"integer in exponent form", R"({"must":"m","n":1e3})", "member n is not an integer", false},
      {"integer beyond int64", R"({"must":"m","n":9223372036854775808})", "member n is not an integer", false},
      {"boolean as a number", R"({"must":"m","on":1})", "member on is not a boolean", false},
      {"number as text", R"({"must":"m","ratio":"1"})", "member ratio is not a number", false},
      {"optional of the wrong type", R"({"must":"m","maybe":false})", "member maybe is not a string", false},
      {"list of strings holding a number", R"({"must":"m","tags":["a",1]})", "member tags is not a list of strings",
       false},
      {"list that is an object", R"({"must":"m","pins":{}})", "member pins is not a list", false},
      {"map holding a number", R"({"must":"m","headers":{"a":1}})", "member headers is not an object of strings",
       false},
      {"nested record not an object", R"({"must":"m","pin":"p"})", "member pin: the value is not a JSON object",
       false},
      {"element of a list of records", R"({"must":"m","pins":[{"name":"a"},{"icon":2}]})",
       "member pins: member icon is not a string", false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh default Sample, so the written result shows only what that
    // input changed.
    Sample s;
    auto st = ReadRecord(Json::parse(c.in), s);
    if (c.ok) {
      // ASSERT ends the whole test at the first case that fails, and the message names that case.
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_EQ(DumpCompact(WriteRecord(s)), c.want) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      // Every failure, nested ones included, carries the code invalid_json.
      EXPECT_EQ(st.error().code(), "invalid_json") << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(Record, ReadMemberReadsOneMemberByTheSameRules) {
  // The keys differ in case from the names asked for ("wait", "LIST"), which shows that ReadMember
  // matches without regard to case.
  const Json j = Json::parse(R"({"Wait":25,"list":["a"],"bad":"x"})");
  int64_t wait = -1;
  std::vector<std::string> list;
  int64_t untouched = 9;
  EXPECT_TRUE(ReadMember(j, "wait", wait));
  EXPECT_EQ(wait, 25);
  EXPECT_TRUE(ReadMember(j, "LIST", list));
  EXPECT_EQ(list, std::vector<std::string>{"a"});
  EXPECT_TRUE(ReadMember(j, "absent", untouched));
  EXPECT_EQ(untouched, 9);
  // The integer read fails before it assigns anything, so the target keeps 9; the message names
  // the key as it was passed to ReadMember.
  auto st = ReadMember(j, "bad", untouched);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "member bad is not an integer");
  EXPECT_EQ(untouched, 9);
}

}  // namespace
}  // namespace corvantis::base
