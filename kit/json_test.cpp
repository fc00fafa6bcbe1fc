/*
 * Feeds short literal texts and generated long ones to the JSON readers, then compares the results
 * and, where the wording is the readers' own, the full error phrase. The record and typed-getter
 * tests parse with parse_strict_json first and pass the resulting tree on, so a fault in the
 * parser shows up there too. A RecordReader holds a pointer to that tree, and a JsonMember a view
 * into its text, so the source must stay alive while either is used. ASSERT lines guard the later
 * reads of a value or an error.
 */
#include "kit/json.h"

#include <gtest/gtest.h>

namespace brumlet {
namespace {

// Shared by the strict and the members tables. The error is compared whole, so rewording a message
// in the reader means changing these cases.
struct ParseCase {
  const char* text;
  const char* error;  // empty: parses
};

TEST(ParseStrictJson, RefusesRepeatedKeysAtAnyDepthAndTrailingText) {
  // A repeat counts only within one object, because each open object has its own key set: in the
  // third case the inner set already holds x and y when the second x arrives.
  const ParseCase cases[] = {
      {R"({"a":1,"b":{"c":[{"d":1}]}})", ""},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":{"x":1,"y":2,"x":3}})", "duplicate field `x`"},
      {R"([{"k":1},{"k":2,"k":3}])", "duplicate field `k`"},
      {R"({"a":{"k":1},"b":{"k":1}})", ""},  // the same key in two objects is fine
      {" [1, 2] \n", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_strict_json(c.text);
    // Looks at the first character, since comparing the pointers would not tell whether the text
    // is empty.
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Trailing text, no value at all, a member without a value, and a byte that is not valid UTF-8
  // inside a string. The rest of the message is nlohmann's wording, so only "parse error" is
  // looked for.
  for (const char* bad : {"{\"a\":1} x", "", "{\"a\":}", "\"\xFF\""}) {
    auto r = parse_strict_json(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}

// The innermost array is empty, so the depth is exactly `levels`: 2 gives [[]].
std::string arrays(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}
// The innermost value is a number, which adds no level: 2 gives {"k":{"k":1}}.
std::string objects(size_t levels) {
  std::string text;
  for (size_t i = 0; i < levels; ++i)
    text += R"({"k":)";
  return text + "1" + std::string(levels, '}');
}
// Closers go in at the front so that they come out in reverse order of the openers: 3 gives
// [{"k":[1]}].
std::string mixed(size_t levels) {  // [{"k":[{"k":...}]}]
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) {
    open += i % 2 == 0 ? "[" : R"({"k":)";
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + "1" + close;
}

// Every reader stops at the 513th open level, before anything is built
// under it, and says so as it says any other reason the text is not JSON.
TEST(JsonDepth, FiveHundredTwelveLevelsReadAndOneMoreIsRefused) {
  // Spelled out rather than built from kMaxJsonDepth, so a change of the limit fails here and has
  // to be made on purpose.
  const std::string too_deep = "json nested deeper than 512 levels";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Opens 10002 arrays but never more than three at once, so it reads only if closing an array
  // gives its level back.
  std::string wide = "[";
  for (int i = 0; i < 5000; ++i)
    wide += "[[]],";
  const Case cases[] = {
      {arrays(512), ""},
      {arrays(513), too_deep},
      {objects(512), ""},
      {objects(513), too_deep},
      {mixed(512), ""},
      {mixed(513), too_deep},
      {wide + "[]]", ""},                           // depth, not the count of arrays
      {std::string(100000, '['), too_deep},         // never closed: refused at the limit
      {"[nul" + arrays(600) + "]", "parse error"},  // what comes first is told
  };
  for (const auto& c : cases) {
    // Only the start of the text goes into the trace, as one case is 100000 bytes long.
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    const Result<ordered_json> strict = parse_strict_json(c.text);
    const Result<nlohmann::json> plain = parse_json(c.text);
    const Result<ordered_json> ordered = parse_ordered_json(c.text);
    // json_accepts gives no reason, so only its verdict can be compared.
    EXPECT_EQ(json_accepts(c.text), c.error.empty());
    if (c.error.empty()) {
      EXPECT_TRUE(strict.ok() && plain.ok() && ordered.ok());
      continue;
    }
    ASSERT_FALSE(strict.ok() || plain.ok() || ordered.ok());
    for (const std::string& error : {strict.error(), plain.error(), ordered.error()}) {
      // Compares a prefix, so that "parse error" can stand for the parser's longer message.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    }
  }
  // The members reader's own object is the first level.
  EXPECT_TRUE(parse_json_members(R"({"a":)" + arrays(511) + "}").ok());
  // One object and 512 arrays make 513 levels, one more than the text above.
  const auto deeper = parse_json_members(R"({"a":)" + arrays(512) + "}");
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error(), too_deep);
}

TEST(ParseStrictJson, KeepsKeyOrder) {
  // A map sorted by key would put "a" first; the dump has no added white space, so the texts can
  // be compared directly.
  auto r = parse_strict_json(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(ParseStrictJson, BuildsObjectsOfManyKeysInOrderAndStillRefusesARepeat) {
  // Left open after a comma, so that each parse below adds its own last member and the closing
  // brace.
  std::string text = "{";
  for (int i = 0; i < 3000; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto r = parse_strict_json(text + "\"last\":true}");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3001u);
  // The reader appends straight to this container instead of using its insert, so order and lookup
  // by key are both checked.
  const auto& members = r->get_ref<const ordered_json::object_t&>();
  EXPECT_EQ(members.front().first, "k0");
  EXPECT_EQ(members.at("k2999"), 2999);
  EXPECT_EQ(members.back().first, "last");
  // The key set doubles as it fills: k1500 goes in at 4096 slots and is moved to 8192 when the
  // 2049th key arrives. The repeat is found only if that move kept it reachable.
  auto repeated = parse_strict_json(text + "\"k1500\":0}");
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error(), "duplicate field `k1500`");
}

TEST(ParseJsonMembers, EachValueAsWritten) {
  // Numbers end where the lexer has read past them; strings may hold
  // braces, quotes and escapes; blanks around the colon are not the value.
  const std::string text =
      " {\"n\":12 , \"f\" :\t-1.5e3,\"s\":\"a}\\\"b\\\\\",\"t\":true,"
      "\"z\":null,\"o\": {\"x\":[1,{\"y\":2}]},\"a\":[ ],\"e\":{},\"u\":\"\\u00e9\",\"last\":7}\n";
  // The raw values are views into `text`, which therefore has to be a named string that outlives
  // them.
  auto members = parse_json_members(text);
  ASSERT_TRUE(members.ok()) << members.error();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : *members)
    got.emplace_back(m.key, std::string(m.raw));
  // For "n" the reader has consumed "12 " when the number is reported, and trims it back to its
  // last digit. The blank inside "[ ]" belongs to the value and stays.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"n", "12"},   {"f", "-1.5e3"}, {"s", R"("a}\"b\\")"},
      {"t", "true"}, {"z", "null"},   {"o", R"({"x":[1,{"y":2}]})"},
      {"a", "[ ]"},  {"e", "{}"},     {"u", R"("\u00e9")"},
      {"last", "7"},
  };
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(parse_json_members("{}")->empty());
}

TEST(ParseJsonMembers, RepeatedKeysOutsideTheUnreadValuesAndOtherErrors) {
  // Listing "args" as unread excuses only what lies inside its value. The key itself is still
  // checked in the top-level object, so a second "args" is refused.
  const ParseCase cases[] = {
      {R"({"cmd":"a","args":{"k":1,"k":2}})", ""},  // left for the arguments' reader
      {R"({"args":[{"k":1,"k":2}],"cmd":"a"})", ""},
      {R"({"cmd":"a","cmd":"b"})", "duplicate field `cmd`"},
      {R"({"args":{},"args":{}})", "duplicate field `args`"},
      {R"({"cmd":{"k":1,"k":2},"args":{}})", "duplicate field `k`"},
      {R"([{"k":1}])", "invalid type: sequence, expected a map"},
      {R"("args")", "invalid type: string \"args\", expected a map"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_members(c.text, {"args"});
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // With no unread list the same arguments are checked like any other value.
  auto inner = parse_json_members(R"({"args":{"k":1,"k":2}})");
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error(), "duplicate field `k`");
  // The outer brace is missing: skipping the repeat check does not skip the syntax check.
  auto truncated = parse_json_members(R"({"args":{"k":1,"k":2})", {"args"});
  ASSERT_FALSE(truncated.ok());
  EXPECT_NE(truncated.error().find("parse error"), std::string::npos) << truncated.error();
}

// `error` is compared only when `ok` is false.
struct U64Case {
  const char* text;
  bool ok;
  const char* error;
};

TEST(ReadU64, OnlyUnsignedIntegers) {
  // The second value is the largest a uint64_t holds; one more no longer fits and is parsed as
  // floating point. An exponent does the same, so 1e3 is refused although it is a whole number.
  const U64Case cases[] = {
      {"0", true, ""},
      {"18446744073709551615", true, ""},
      {"-1", false, "invalid type: integer `-1`, expected u64"},
      {"1.5", false, "invalid type: floating point `1.5`, expected u64"},
      {"1e3", false, "invalid type: floating point `1000.0`, expected u64"},
      {"18446744073709551616", false,
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"\"5\"", false, "invalid type: string \"5\", expected u64"},
      {"true", false, "invalid type: boolean `true`, expected u64"},
      {"null", false, "invalid type: null, expected u64"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict_json(c.text);
    // The texts are all valid JSON, so a refusal can come only from read_u64.
    ASSERT_TRUE(v.ok()) << c.text;
    auto r = read_u64(*v);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(RecordReader, FieldsMissingUnknownAndOptional) {
  auto v = parse_strict_json(R"({"name":"x","size":3,"extra":true,"note":null})");
  ASSERT_TRUE(v.ok());
  auto refused = RecordReader::open(*v, "Thing", {"name", "size", "note"}, UnknownKeys::Refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "unknown field `extra`, expected one of `name`, `size`, `note`");

  // "tags" is declared but absent while "note" is present and null, which lets the getters below
  // show how they treat the two differently.
  auto r = RecordReader::open(*v, "Thing", {"name", "size", "note", "tags"}, UnknownKeys::Skip);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->required("name", read_text), "x");
  EXPECT_EQ(*r->required("size", read_u64), 3u);
  auto tags_or_none = r->or_empty("tags", read_text_list);
  ASSERT_TRUE(tags_or_none.ok());
  EXPECT_TRUE(tags_or_none->empty());
  auto null_note = r->or_empty("note", read_text);
  ASSERT_FALSE(null_note.ok());  // null is no text
  EXPECT_EQ(null_note.error(), "invalid type: null, expected a string");
  auto note = r->optional("note", read_text);
  ASSERT_TRUE(note.ok());
  EXPECT_FALSE(note->has_value());  // null is "not given"
  auto tags = r->required("tags", read_text_list);
  ASSERT_FALSE(tags.ok());
  EXPECT_EQ(tags.error(), "missing field `tags`");
  auto wrong = r->required("name", read_u64);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "invalid type: string \"x\", expected u64");

  // The value is a temporary, which is fine only because open fails and no reader is left pointing
  // to it.
  auto not_object = RecordReader::open(ordered_json("s"), "Thing", {"a"}, UnknownKeys::Skip);
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error(), "invalid type: string \"s\", expected struct Thing");
}

TEST(RecordReader, ArrayFormReadsFieldsByPosition) {
  auto v = parse_strict_json(R"(["cache",["a"]])");
  ASSERT_TRUE(v.ok());
  // The order of the field list gives the positions: "names" is element 1, and "path" would be
  // element 2 of a two-element array, so it counts as missing.
  auto r = RecordReader::open(*v, "Query", {"context", "names", "path"}, UnknownKeys::Skip, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->required("context", read_text), "cache");
  EXPECT_EQ(r->required("names", read_text_list)->size(), 1u);
  auto path = r->optional("path", read_text);
  ASSERT_TRUE(path.ok());
  EXPECT_FALSE(path->has_value());
  auto too_long = parse_strict_json(R"(["a",[],"p","q"])");
  EXPECT_FALSE(
      RecordReader::open(*too_long, "Query", {"context", "names", "path"}, UnknownKeys::Skip, true)
          .ok());
  // A short array opens without complaint, since the absent fields may be optional; the length
  // error comes only when a required one is asked for.
  auto too_short = parse_strict_json(R"(["a"])");
  auto short_reader = RecordReader::open(*too_short, "Query", {"context", "names", "path"},
                                         UnknownKeys::Skip, true);
  ASSERT_TRUE(short_reader.ok());
  EXPECT_EQ(short_reader->required("names", read_text_list).error(),
            "invalid length 1, expected struct Query with 3 elements");
}

}  // namespace
}  // namespace brumlet
