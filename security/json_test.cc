/*
 * Checks the JSON layer from both ends: the exact text Canonical writes for a value, and what the
 * strict, loose and ordinary readers accept or refuse. Most tests send a Sample through Canonical,
 * Strict or both and compare text, or compare the refusal code that CodeOf reports, which is empty
 * when nothing was refused. ProvenRoundTrip and SameEncoding answer questions about encodings, so
 * their tests hold each answer against what the writer and the strict reader really do. The
 * remaining tests build very deep trees to exercise how Value is freed.
 */
#include "security/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "security/record.h"

namespace security {
namespace {

// The name is written even when empty while a zero count is left out, so a default Inner appears
// as {"name":""}. Several expected texts and the value budget test count on that single field.
struct Inner {
  std::string name;
  int64_t count = 0;
  static constexpr auto fields() {
    return std::tuple{json::field("name", &Inner::name), json::field("count", &Inner::count, json::omitEmpty)};
  }
};

// One record with a field of every kind, omitted and always-written alike.
struct Sample {
  std::string text;
  int64_t number = 0;
  uint64_t unsignedNumber = 0;
  bool flag = false;
  Bytes bytes;
  List<std::string> list;
  Map<int64_t> map;
  Inner inner;
  std::string omittedText;
  List<std::string> omittedList;
  Map<std::string> omittedMap;
  bool omittedFlag = false;
  std::optional<Inner> omittedMaybe;
  List<Inner> records;
  int32_t small = 0;

  // The order here is the order of the keys in the canonical text, so moving an entry breaks the
  // golden strings. Nine fields lack omitEmpty, and the value budget case further down counts on
  // that number.
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("text", &Sample::text),
                      field("number", &Sample::number),
                      field("unsigned", &Sample::unsignedNumber),
                      field("flag", &Sample::flag),
                      field("bytes", &Sample::bytes),
                      field("list", &Sample::list),
                      field("map", &Sample::map),
                      field("inner", &Sample::inner),
                      field("omitted_text", &Sample::omittedText, omitEmpty),
                      field("omitted_list", &Sample::omittedList, omitEmpty),
                      field("omitted_map", &Sample::omittedMap, omitEmpty),
                      field("omitted_flag", &Sample::omittedFlag, omitEmpty),
                      field("omitted_maybe", &Sample::omittedMaybe, omitEmpty),
                      field("records", &Sample::records),
                      field("small", &Sample::small, omitEmpty)};
  }
};

// Gives the refusal code for reading the text as a Sample, or an empty string when it is accepted.
std::string strictCode(std::string_view raw) {
  return CodeOf([&] { Strict<Sample>(raw); });
}

TEST(Canonical, ZeroRecordWritesNullsForAbsentValues) {
  // Plain values are written as their zeros, whereas bytes, lists and maps that were never given
  // become null. The omitEmpty fields leave no trace.
  EXPECT_EQ(Canonical(Sample{}),
            R"({"text":"","number":0,"unsigned":0,"flag":false,"bytes":null,"list":null,"map":null,)"
            R"("inner":{"name":""},"records":null})");
}

TEST(Canonical, FilledRecordGolden) {
  Sample s;
  s.text = "a\"b\\c\n\r\t\b\f\x01<>&\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9/";
  s.number = -9007199254740991;
  // The largest uint64_t, which would come out wrong if the writer went through a signed or
  // floating type.
  s.unsignedNumber = 18446744073709551615u;
  s.flag = true;
  // The length is passed because the text starts with a zero byte, which would end a plain
  // literal. The bytes 00 fb ff split into the six-bit groups 0, 15, 47 and 63, giving "APv/" in
  // the standard base64 alphabet.
  s.bytes = Bytes(std::string("\x00\xfb\xff", 3));
  s.list = {"x", "y"};
  // Given out of order on purpose: keys are written in byte order, so "Z" (5a) comes before "a"
  // (61), and the two-byte character (c3) comes last.
  s.map = {{"b", 2}, {"a", 1}, {"\xc3\xa9", 3}, {"Z", 4}};
  s.inner = {"in", 7};
  s.omittedText = "t";
  s.omittedList = {"l"};
  s.omittedMap = {{"k", "v"}};
  s.omittedFlag = true;
  // An optional counts as empty when it holds nothing, not when its content is zero, so this
  // default Inner is still written.
  s.omittedMaybe = Inner{};
  s.records = {Inner{"r", 1}};
  s.small = -3;
  EXPECT_EQ(Canonical(s),
            R"({"text":"a\"b\\c\n\r\t\u0008\u000c\u0001\u003c\u003e\u0026\u2028\u2029\ufffdé/",)"
            R"("number":-9007199254740991,"unsigned":18446744073709551615,"flag":true,"bytes":"APv/",)"
            R"("list":["x","y"],"map":{"Z":4,"a":1,"b":2,"é":3},"inner":{"name":"in","count":7},)"
            R"("omitted_text":"t","omitted_list":["l"],"omitted_map":{"k":"v"},)"
            R"("omitted_flag":true,"omitted_maybe":{"name":""},"records":[{"name":"r","count":1}],"small":-3})");
}

TEST(Canonical, EmptyButPresentValues) {
  Sample s;
  // Marks the container as given without adding an item, which turns null into [] here and into {}
  // for the map.
  s.list.markPresent();
  s.map.markPresent();
  // Constructing Bytes from an empty string counts as giving a value, unlike default construction.
  s.bytes = Bytes(std::string());
  s.omittedList.markPresent();  // empty: still omitted
  EXPECT_EQ(Canonical(s),
            R"({"text":"","number":0,"unsigned":0,"flag":false,"bytes":"","list":[],"map":{},)"
            R"("inner":{"name":""},"records":null})");
}

// The three values whose absence shows in the canonical form.
struct Presence {
  List<std::string> list;
  Map<int64_t> map;
  Bytes bytes;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("l", &Presence::list), field("m", &Presence::map), field("b", &Presence::bytes)};
  }
};

// Each case reaches an empty container by another route. Those that passed through a given value
// and were merely emptied must write the empty form; those put back to the default state must
// write null.
TEST(Canonical, PresenceDependsOnlyOnWhetherAValueWasGiven) {
  const std::string absent = R"({"l":null,"m":null,"b":null})";
  const std::string empty = R"({"l":[],"m":{},"b":""})";
  struct Case {
    const char* name;
    std::function<Presence()> build;
    std::string want;
  } cases[] = {
      {"default", [] { return Presence{}; }, absent},
      {"given empty values", [] { return Presence{std::vector<std::string>{}, std::map<std::string, int64_t>{}, Bytes("")}; },
       empty},
      {"empty std::string bytes", [] { return Presence{{}, {}, Bytes(std::string())}; }, R"({"l":null,"m":null,"b":""})"},
      {"braced values, then cleared",
       [] {
         Presence p{{"x"}, {{"k", 1}}, Bytes("ab")};
         // Clearing removes the content but keeps the container present, so the result is [] and
         // not null.
         p.list.clear();
         p.map.clear();
         p.bytes.clear();
         return p;
       },
       empty},
      {"decoded values, then cleared",
       [] {
         // The base64 text "YWI=" stands for "ab", so this case starts from the same content as
         // the one before but gets it from the reader.
         Presence p = Strict<Presence>(R"({"l":["x"],"m":{"k":1},"b":"YWI="})");
         p.list.clear();
         p.map.clear();
         p.bytes.clear();
         return p;
       },
       empty},
      {"filled one by one, then emptied",
       [] {
         Presence p;
         // Presence here comes from adding an element to an absent container, and removing that
         // element again must not take it away.
         p.list.push_back("x");
         p.map["k"] = 1;
         p.bytes += "ab";
         p.list.pop_back();
         p.map.erase("k");
         p.bytes.erase();
         return p;
       },
       empty},
      {"reset after a value",
       [] {
         Presence p{{"x"}, {{"k", 1}}, Bytes("ab")};
         // Unlike clear, reset returns the container to the absent state.
         p.list.reset();
         p.map.reset();
         p.bytes.reset();
         return p;
       },
       absent},
      {"assigned the default",
       [] {
         Presence p{{"x"}, {{"k", 1}}, Bytes("ab")};
         // Empty braces yield a default container, which is absent. Assigning an explicitly built
         // empty vector would make the list present.
         p.list = {};
         p.map = {};
         p.bytes = {};
         return p;
       },
       absent},
      {"decoded null", [] { return Strict<Presence>(R"({"l":null,"m":null,"b":null})"); }, absent},
      {"decoded empty", [&] { return Strict<Presence>(empty); }, empty},
      {"copied and moved present empties",
       [] {
         Presence given{std::vector<std::string>{}, std::map<std::string, int64_t>{}, Bytes("")};
         // Copying first and then moving the copy checks both operations, since either could lose
         // the presence mark while the content, being empty, looks right.
         Presence copy = given;
         return Presence(std::move(copy));
       },
       empty},
      {"swapped with absent ones",
       [] {
         Presence given{std::vector<std::string>{}, std::map<std::string, int64_t>{}, Bytes("")};
         Presence none;
         // The presence mark has to travel with the swap. The containers are empty on both sides,
         // so the mark is the sole thing that can change.
         given.list.swap(none.list);
         given.map.swap(none.map);
         given.bytes.swap(none.bytes);
         return given;
       },
       absent},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.build()), c.want) << c.name;
}

// Invalid bytes are written as the replacement character, so different keys can turn into the same
// one. Writing both would produce an object that the strict reader refuses as having a duplicate
// key, hence the writer refuses first. A single bad key, or bad keys that still differ elsewhere,
// are written normally.
TEST(Canonical, RefusesMapKeysWrittenAlike) {
  struct Keys {
    Map<int64_t> m;
    static constexpr auto fields() { return std::tuple{json::field("m", &Keys::m)}; }
  };
  struct Case {
    std::map<std::string, int64_t> keys;
    std::string want;  // canonical form, or "" when refused
  } cases[] = {
      {{{"\xff", 1}}, R"({"m":{"\ufffd":1}})"},
      {{{"a\xff", 1}, {"b\xff", 2}}, R"({"m":{"a\ufffd":1,"b\ufffd":2}})"},
      {{{"\xff", 1}, {"\xfe", 2}}, ""},
      {{{"\xff", 1}, {"\xef\xbf\xbd", 2}}, ""},
      {{{"\xed\xa0\x80", 1}, {"\xed\xa0\x81", 2}}, ""},
  };
  for (const auto& c : cases) {
    Keys k{Map<int64_t>(c.keys)};
    if (c.want.empty()) {
      EXPECT_EQ(CodeOf([&] { Canonical(k); }), "duplicate_or_invalid_key");
    } else {
      EXPECT_EQ(Canonical(k), c.want);
      // An empty code means the strict reader took the text, so replacing bytes in keys did not
      // make it unreadable.
      EXPECT_EQ(CodeOf([&] { Strict<Keys>(c.want); }), "");
    }
  }
}

// The detail is a path to the offending value followed by the reason: list positions in brackets,
// map keys quoted in brackets, record fields joined by dots. A refusal of the outermost value has
// no path.
TEST(Strict, SchemaRefusalNamesTheFieldBesideTheCode) {
  struct Case {
    const char* raw;
    const char* detail;
  } cases[] = {
      {R"({"list":[1]})", "list[0]: expected a string"},
      {R"({"inner":{"other":1}})", "inner.other: undeclared key"},
      {R"({"map":{"a":"b"}})", "map[\"a\"]: expected a number"},
      {R"({"records":[{"name":"x"},{"count":-1.5}]})", "records[1].count: not an integer of the field's range"},
      {R"({"small":2147483648})", "small: not an integer of the field's range"},
      {R"({"Text":""})", "Text: undeclared key"},
      {R"([])", "expected an object"},
  };
  for (const auto& c : cases) {
    // Catches the exception by hand because CodeOf yields the code alone, while this test also
    // needs the detail.
    try {
      Strict<Sample>(c.raw);
      // Reached only when the text was accepted; without it such a case would pass unnoticed.
      ADD_FAILURE() << c.raw;
    } catch (const Rejected& r) {
      EXPECT_EQ(r.code(), "invalid_schema") << c.raw;
      // The exception's message is the bare code, so the path and any key taken from the input
      // appear in detail alone.
      EXPECT_STREQ(r.what(), "invalid_schema") << c.raw;
      EXPECT_EQ(r.detail(), c.detail) << c.raw;
    }
  }
}

TEST(Canonical, StringsEscapeAndReadBackAtEveryOffset) {
  // Runs that need no escaping are scanned sixteen or eight bytes at a
  // time; a byte that needs care must be found at any offset, in the first
  // or a later block and in the bytes after the last whole block.
  struct Piece {
    std::string raw;
    std::string written;
    std::string read;  // the text the strict reader gives back
  } pieces[] = {
      {"\"", "\\\"", "\""},
      {"\\", "\\\\", "\\"},
      {"\x01", "\\u0001", "\x01"},
      {"\n", "\\n", "\n"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {"\t", "\\t", "\t"},
      {" ", " ", " "},
      {"\x7f", "\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", "\\u2028", "\xe2\x80\xa8"},
      {"\xff", "\\ufffd", "\xef\xbf\xbd"},
  };
  for (const auto& p : pieces) {
    // Forty offsets reach past two blocks of sixteen, so the piece falls on each position of a
    // first and a second block and on the first positions of a third.
    for (size_t at = 0; at < 40; ++at) {
      // The tail shrinks from 41 to 25 bytes as the offset grows and then starts over, which
      // varies how many bytes remain after the last whole block.
      std::string before(at, 'a'), after(41 - at % 17, 'b');
      std::string written = Canonical(before + p.raw + after);
      EXPECT_EQ(written, "\"" + before + p.written + after + "\"") << p.written << " at " << at;
      // Compares with the piece's own reading because the trip is not exact for the invalid byte,
      // which comes back as the three bytes of U+FFFD.
      EXPECT_EQ(Strict<std::string>(written), before + p.read + after) << p.written << " at " << at;
    }
  }
  for (size_t at = 0; at < 40; ++at) {
    std::string before(at, 'a'), after(41 - at % 17, 'b');
    // A raw control byte is refused; the ordinary reader turns invalid
    // UTF-8 into U+FFFD wherever it stands.
    EXPECT_EQ(CodeOf([&] { Strict<std::string>("\"" + before + "\x1f" + after + "\""); }), "invalid_json") << at;
    json::Value v;
    ASSERT_TRUE(json::ParseLoose("\"" + before + "\xff" + after + "\"", v)) << at;
    EXPECT_EQ(v.text, before + "\xef\xbf\xbd" + after) << at;
  }
}

TEST(Strict, RoundTripKeepsAbsentAndEmptyApart) {
  std::string in =
      R"({"text":"\u00e9\ud83d\ude00","number":5,"unsigned":6,"flag":true,"bytes":"","list":[],"map":null,)"
      R"("inner":{"name":"n","count":2},"records":[],"small":2147483647})";
  Sample s = Strict<Sample>(in);
  EXPECT_EQ(s.text, "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_FALSE(s.bytes.isNull());
  EXPECT_FALSE(s.list.isNull());
  // Null and [] must stay distinct through reading and writing, otherwise the second text would
  // differ from the first.
  EXPECT_TRUE(s.map.isNull());
  EXPECT_EQ(Canonical(s),
            R"({"text":"é😀","number":5,"unsigned":6,"flag":true,"bytes":"","list":[],"map":null,)"
            R"("inner":{"name":"n","count":2},"records":[],"small":2147483647})");
}

TEST(Strict, EmptyObjectLeavesZeroValues) {
  // White space around the document is allowed, and fields that do not appear keep their defaults
  // instead of being refused as missing.
  Sample s = Strict<Sample>("  {} \n");
  EXPECT_EQ(Canonical(s), Canonical(Sample{}));
}

TEST(Strict, RefusalCodes) {
  struct Case {
    std::string raw;
    const char* code;
  } cases[] = {
      {"", "invalid_json"},
      {"   ", "invalid_json"},
      {"{\"text\":\"\xff\"}", "invalid_json"},
      {"{\"text\":\"a\x01\"}", "invalid_json"},
      {"{\"text\":\"\\x\"}", "invalid_json"},
      {"[1 2]", "invalid_json"},
      {"[1,]", "invalid_json"},
      {"[}", "invalid_json"},
      {"[1.]", "invalid_json"},
      {"[01]", "invalid_json"},
      {"{\"a\" 1}", "invalid_json"},
      {"{\"a\":1", "invalid_json"},
      {"tru", "invalid_json"},
      {"{\"text\":\"a\",}", "duplicate_or_invalid_key"},
      {"{1:2}", "duplicate_or_invalid_key"},
      {"{\"text\":\"a\" \"number\":1}", "duplicate_or_invalid_key"},
      {"{\"text\":\"a\",\"text\":\"b\"}", "duplicate_or_invalid_key"},
      {"{\"text\":\"a\",\"t\\u0065xt\":\"b\"}", "duplicate_or_invalid_key"},
      {"{}{}", "trailing_json"},
      {"{}x", "trailing_json"},
      {"{} 1", "trailing_json"},
      {"1 2", "trailing_json"},
      {"[]", "invalid_schema"},
      {"{\"Text\":\"a\"}", "invalid_schema"},
      {"{\"unknown\":1}", "invalid_schema"},
      {"{\"text\":null}", "invalid_schema"},
      {"{\"number\":null}", "invalid_schema"},
      {"{\"inner\":null}", "invalid_schema"},
      {"{\"omitted_maybe\":null}", "invalid_schema"},
      {"{\"flag\":null}", "invalid_schema"},
      {"{\"text\":1}", "invalid_schema"},
      {"{\"number\":\"1\"}", "invalid_schema"},
      {"{\"number\":1.0}", "invalid_schema"},
      {"{\"number\":1e2}", "invalid_schema"},
      {"{\"number\":9223372036854775808}", "invalid_schema"},
      {"{\"unsigned\":-1}", "invalid_schema"},
      {"{\"unsigned\":18446744073709551616}", "invalid_schema"},
      {"{\"small\":2147483648}", "invalid_schema"},
      {"{\"flag\":1}", "invalid_schema"},
      {"{\"bytes\":[1,2]}", "invalid_schema"},
      {"{\"bytes\":\"Zm9\"}", "invalid_schema"},
      {"{\"list\":\"a\"}", "invalid_schema"},
      {"{\"list\":[1]}", "invalid_schema"},
      {"{\"map\":{\"a\":\"b\"}}", "invalid_schema"},
      {"{\"inner\":{\"other\":1}}", "invalid_schema"},
  };
  for (const auto& c : cases) EXPECT_EQ(strictCode(c.raw), c.code) << c.raw;
}

TEST(Strict, NullForListMapAndBytesLeavesThemAbsent) {
  // Null is accepted for these container types because the writer itself uses it for absent ones.
  // The scalar and record fields tried in RefusalCodes refuse it.
  Sample s = Strict<Sample>(R"({"bytes":null,"list":null,"map":null,"records":null})");
  EXPECT_TRUE(s.bytes.isNull());
  EXPECT_TRUE(s.list.isNull());
  EXPECT_TRUE(s.map.isNull());
}

TEST(Strict, BytesAcceptLineBreaksInsideBase64) {
  // In the raw string \r\n is a JSON escape, so the decoded text holds a real line break in the
  // middle of the base64. Skipping it leaves "Zm9vYg==", which is "foob".
  Sample s = Strict<Sample>(R"({"bytes":"Zm9v\r\nYg=="})");
  EXPECT_EQ(std::string(s.bytes), "foob");
}

TEST(Strict, ByteLimit) {
  // A valid document of exactly the limit is read; one byte more is refused
  // as invalid_json, not json_limits.
  std::string doc = "{\"text\":\"" + std::string(262144 - 11, 'a') + "\"}";
  // The framing {"text":""} takes 11 bytes, so 262144 - 11 letters fill the document to the limit.
  // The assertion guards that arithmetic.
  ASSERT_EQ(doc.size(), 262144u);
  EXPECT_EQ(strictCode(doc), "");
  doc = "{\"text\":\"" + std::string(262144 - 10, 'a') + "\"}";
  EXPECT_EQ(strictCode(doc), "invalid_json");
}

TEST(Strict, ValueBudget) {
  // Builds an array of n ones, which costs n + 1 values because the array counts too. That is why
  // 4095 items fit a budget of 4096 and 4096 do not.
  auto array = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += i ? ",1" : "1";
    return s + "]";
  };
  EXPECT_NO_THROW(json::ParseStrict(array(4095)));
  EXPECT_EQ(CodeOf([&] { json::ParseStrict(array(4096)); }), "json_limits");
  // The third argument replaces the default budget: ten items and their array need exactly 11
  // values.
  EXPECT_EQ(CodeOf([&] { json::ParseStrict(array(10), 262144, 11); }), "");
  EXPECT_EQ(CodeOf([&] { json::ParseStrict(array(10), 262144, 10); }), "json_limits");
  // Object keys do not count.
  EXPECT_EQ(CodeOf([&] { json::ParseStrict(R"({"a":1,"b":2})", 262144, 3); }), "");
}

TEST(Strict, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The outermost array is at depth 0, so 17 brackets put the innermost at depth 16, the last one
  // allowed.
  EXPECT_EQ(CodeOf([&] { json::ParseStrict(nested(17)); }), "");
  EXPECT_EQ(CodeOf([&] { json::ParseStrict(nested(18)); }), "json_limits");
  // The limit is applied before the rest of the input is read.
  EXPECT_EQ(CodeOf([&] { json::ParseStrict(std::string(100, '[')); }), "json_limits");
}

TEST(Strict, LoneSurrogatesBecomeReplacementCharacters) {
  // The x between the halves keeps them from forming a pair, so each half is replaced separately.
  Sample s = Strict<Sample>(R"({"text":"\ud800x\udc00"})");
  EXPECT_EQ(s.text, "\xef\xbf\xbdx\xef\xbf\xbd");
}

TEST(Loose, KeepsRepeatedKeysAndRefusesTrailingText) {
  json::Value v;
  ASSERT_TRUE(json::ParseLoose(R"({"a":1,"a":2})", v));
  // Both members survive in the tree, so whoever uses a loosely read value has to deal with
  // repeats. The strict reader refuses the same input.
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_FALSE(json::ParseLoose(R"({"a":1} {})", v));
  EXPECT_FALSE(json::ParseLoose(R"({"a":})", v));
  EXPECT_TRUE(json::ParseLoose(" [1, 2, 3] \n", v));
}

TEST(Loose, DepthLimit) {
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{\"k\":";
    s += "1";
    return s + std::string(n, '}');
  };
  json::Value v;
  EXPECT_TRUE(json::ParseLoose(arrays(17), v));
  EXPECT_FALSE(json::ParseLoose(arrays(18), v));
  // The number inside counts as a level: 16 objects put it at depth 16, and a seventeenth object
  // pushes it to 17. Arrays reach 17 because the innermost one holds nothing.
  EXPECT_TRUE(json::ParseLoose(objects(16), v));
  EXPECT_FALSE(json::ParseLoose(objects(17), v));
  // Refused before the rest of the input is read, however deep it goes.
  EXPECT_FALSE(json::ParseLoose(std::string(100000, '['), v));
}

TEST(Value, DeepTreeIsFreedWithoutRecursion) {
  // A chain 200000 levels deep, through arrays and objects in turn: freeing
  // it recursively would need far more stack than a thread has.
  json::Value chain;
  // Each pass wraps the chain so far in a new parent. It is moved and not copied, since copying
  // would walk the whole tree on every pass.
  for (int i = 0; i < 200000; ++i) {
    json::Value parent;
    if (i % 2 == 0) {
      parent.kind = json::Value::Kind::Array;
      parent.items.push_back(std::move(chain));
    } else {
      parent.kind = json::Value::Kind::Object;
      parent.members.push_back(json::Member{"k", std::move(chain)});
    }
    chain = std::move(parent);
  }
  // Moving hands over the whole chain, so the assignment on the next line has the deep tree to
  // free.
  json::Value replaced = std::move(chain);
  replaced = json::Value{};  // assignment frees the old tree too
  EXPECT_TRUE(replaced.items.empty());
  json::Value again;
  // This second chain is never assigned over, which leaves freeing it to the destructor.
  for (int i = 0; i < 200000; ++i) {
    json::Value parent;
    parent.items.push_back(std::move(again));
    again = std::move(parent);
  }
  // ...and so does the destructor at the end of the scope.
}

TEST(Value, DeepTreeWithLeavesAtEveryLevelIsFreedWithoutRecursion) {
  // Every level holds leaves beside the one child that goes deeper, in an
  // array or an object: the leaves are freed in place, the deep child still
  // waits in the work list.
  json::Value chain;
  for (int i = 0; i < 200000; ++i) {
    json::Value parent;
    json::Value leaf;
    leaf.kind = json::Value::Kind::String;
    // The text is longer than common small-string buffers, so a leaf that is not freed shows up as
    // a leak under a leak checker.
    leaf.text = "a leaf long enough to need its own allocation";
    if (i % 2 == 0) {
      parent.kind = json::Value::Kind::Array;
      // The leaf is copied because it is used twice in this parent, before and after the deep
      // child, so neither end of the list is special.
      parent.items.push_back(leaf);
      parent.items.push_back(std::move(chain));
      parent.items.push_back(leaf);
    } else {
      parent.kind = json::Value::Kind::Object;
      parent.members.push_back(json::Member{"a", leaf});
      parent.members.push_back(json::Member{"k", std::move(chain)});
      parent.members.push_back(json::Member{"z", leaf});
    }
    chain = std::move(parent);
  }
  // The last pass has i = 199999, which is odd, so the outermost value is an object with three
  // members.
  ASSERT_EQ(chain.members.size(), 3u);
  EXPECT_EQ(chain.members[2].value.text, "a leaf long enough to need its own allocation");
  // The destructor at the end of the scope frees it all.
}

// The ordinary reader is more lenient than the strict one: it stops after the first value, skips
// unknown keys, lets the last repeat win and reads null as the zero value. A wrong type or an
// unfinished value still fails.
TEST(Ordinary, ReadsTheFirstValueAndIgnoresUnknownKeys) {
  struct Pair {
    std::string a;
    int64_t b = 0;
    static constexpr auto fields() { return std::tuple{json::field("a", &Pair::a), json::field("b", &Pair::b)}; }
  };
  struct Case {
    const char* raw;
    bool ok;
    std::string a;
    int64_t b;
  };
  const Case cases[] = {
      {R"({"a":"x","b":2,"c":[1]} trailing {)", true, "x", 2},
      {R"({"a":"x","a":"y"})", true, "y", 0},
      {R"({"a":null,"b":1})", true, "", 1},
      {R"({"a":1})", false, "", 0},
      {R"(["a"])", false, "", 0},
      {R"({"a":"x")", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    // The old content must not shine through a successful read: in the case with the repeated key
    // no b is given, and the result is 0 and not 9.
    Pair p{"stale", 9};
    EXPECT_EQ(Ordinary(c.raw, p), c.ok) << c.raw;
    // After a failure the content of the record is left unchecked, so callers should not rely on
    // it.
    if (c.ok) {
      EXPECT_EQ(p.a, c.a) << c.raw;
      EXPECT_EQ(p.b, c.b) << c.raw;
    }
  }
}


// Lists nested `N` deep around one integer.
template <int N>
struct Nested {
  using type = List<typename Nested<N - 1>::type>;
  // Wraps the next smaller nesting in a list with one item, so N = 2 gives [[7]].
  static type make() { return type{Nested<N - 1>::make()}; }
};
// Ends the recursion with a plain integer, which takes up a depth level of its own.
template <>
struct Nested<0> {
  using type = int64_t;
  static type make() { return 7; }
};
// Puts the nested lists into a record field, which adds one level above them.
template <int N>
struct Deep {
  typename Nested<N>::type value = Nested<N>::make();
  static constexpr auto fields() { return std::tuple{json::field("value", &Deep::value)}; }
};

// Whether the strict reader gives `x` back from its canonical form: the same
// canonical text and, for a Sample, the same presence of every field the
// canonical text cannot show.
template <class T>
bool readsBackEqual(const T& x) {
  std::string canonical = Canonical(x);
  T back;
  try {
    // Reads into an existing object and throws on refusal; a refused text counts as not reading
    // back.
    Strict(canonical, back);
  } catch (const Rejected&) {
    return false;
  }
  if (Canonical(back) != canonical) return false;
  if constexpr (std::is_same_v<T, Sample>) {
    // An absent list or map and a present but empty one are both left out under omitEmpty, so
    // equal text proves nothing about them and the marks are compared directly.
    return back.omittedList.present() == x.omittedList.present() &&
           back.omittedMap.present() == x.omittedMap.present();
  }
  return true;
}

// ProvenRoundTrip is given a value and its canonical text and says whether reading that text
// returns the same value. Each case also goes through readsBackEqual, so an answer that is too
// generous or too cautious fails alike.
TEST(ProvenRoundTrip, AgreesWithTheStrictReader) {
  struct Case {
    const char* name;
    std::function<Sample()> make;
    bool proven;
  };
  auto filled = [] {
    Sample s;
    // The zero byte is appended as a separate string because it would cut off a literal.
    s.text = "quote\" slash\\ newline\n nul" + std::string(1, '\0') + " \xe2\x80\xa8 \xc3\xa9";
    s.bytes = Bytes(std::string("\x00\xff", 2));
    s.list = {"a", "b"};
    s.map = {{"k", 1}, {"\xc3\xa9", 2}};
    s.inner.name = "inner";
    s.omittedList = {"x"};
    s.omittedMaybe = Inner{"maybe", 3};
    s.records = {Inner{"r", 0}};
    return s;
  };
  std::vector<Case> cases = {
      {"zero record", [] { return Sample{}; }, true},
      {"every field filled", filled, true},
      {"present empty always-written list and map", [] {
         Sample s;
         s.list = List<std::string>(std::vector<std::string>{});
         s.map = Map<int64_t>(std::map<std::string, int64_t>{});
         s.bytes = Bytes("");
         return s;
       }, true},
      {"invalid UTF-8 in a string", [] {
         Sample s;
         s.text = "bad \xff byte";
         return s;
       }, false},
      {"invalid UTF-8 in a nested record", [] {
         Sample s;
         s.records = {Inner{"\xed\xa0\x80", 0}};
         return s;
       }, false},
      {"invalid UTF-8 in a map key", [] {
         Sample s;
         s.map = {{"\xc0\xaf", 1}};
         return s;
       }, false},
      {"omitted list present but empty", [] {
         Sample s;
         s.omittedList = List<std::string>(std::vector<std::string>{});
         return s;
       }, false},
      {"omitted map present but empty", [] {
         Sample s;
         s.omittedMap = Map<std::string>(std::map<std::string, std::string>{});
         return s;
       }, false},
      {"values within the budget", [] {
         Sample s;
         // The record, its nine fields written and the inner record's one
         // take 11 of the 4096 values.
         s.list = List<std::string>(std::vector<std::string>(4096 - 11, "v"));
         return s;
       }, true},
      {"one value over the budget", [] {
         Sample s;
         // One item more than the case above: 11 + 4086 = 4097 values, one past the budget.
         s.list = List<std::string>(std::vector<std::string>(4096 - 10, "v"));
         return s;
       }, false},
      {"over the byte limit", [] {
         Sample s;
         // The text alone is as long as the limit, so the quotes, the key and the other fields
         // push the document over it.
         s.text = std::string(json::kDefaultMaxBytes, 'x');
         return s;
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s = c.make();
    EXPECT_EQ(json::ProvenRoundTrip(s, Canonical(s)), c.proven);
    // Every case is real: the strict reader agrees.
    EXPECT_EQ(readsBackEqual(s), c.proven);
  }
}

TEST(SameEncoding, TellsApartEveryDifferenceTheWriterShows) {
  // Fills the fields the cases alter with content that is not zero, so that each change starts
  // from something written.
  auto filled = [] {
    Sample s;
    s.text = "t";
    s.number = -3;
    s.unsignedNumber = 4;
    s.flag = true;
    s.bytes = Bytes(std::string("\x00\xff", 2));
    s.list = {"a", "b"};
    s.map = {{"k", 1}, {"l", 2}};
    s.inner = Inner{"inner", 5};
    s.omittedList = {"x"};
    s.omittedMaybe = Inner{"maybe", 3};
    s.records = {Inner{"r", 0}};
    s.small = 7;
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(Sample&)> change;
    bool same;
  };
  // Changes are kept small so that a shortcut in the comparison shows. The bytes differ only after
  // a zero byte, so comparing them as C strings would miss it, and the changed map key keeps both
  // the map's size and its value.
  std::vector<Case> cases = {
      {"unchanged", [](Sample&) {}, true},
      {"a copy rebuilt field by field", [](Sample& s) { s.list = List<std::string>(std::vector<std::string>{"a", "b"}); },
       true},
      {"text", [](Sample& s) { s.text = "u"; }, false},
      {"signed number", [](Sample& s) { s.number = 3; }, false},
      {"unsigned number", [](Sample& s) { s.unsignedNumber = 5; }, false},
      {"flag", [](Sample& s) { s.flag = false; }, false},
      {"bytes", [](Sample& s) { s.bytes = Bytes(std::string("\x00\xfe", 2)); }, false},
      {"bytes emptied", [](Sample& s) { s.bytes = Bytes(""); }, false},
      {"list item", [](Sample& s) { s.list[1] = "c"; }, false},
      {"list longer", [](Sample& s) { s.list.push_back("c"); }, false},
      {"map value", [](Sample& s) { s.map["l"] = 3; }, false},
      {"map key", [](Sample& s) { s.map.erase("l"); s.map["m"] = 2; }, false},
      {"nested record", [](Sample& s) { s.inner.count = 6; }, false},
      {"optional record absent", [](Sample& s) { s.omittedMaybe.reset(); }, false},
      {"optional record content", [](Sample& s) { s.omittedMaybe->name = "other"; }, false},
      {"record in a list", [](Sample& s) { s.records[0].name = "q"; }, false},
      {"narrow integer", [](Sample& s) { s.small = 8; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records are built from scratch, so they share no storage and equality has to come from
    // their content.
    Sample a = filled(), b = filled();
    c.change(b);
    EXPECT_EQ(json::SameEncoding(a, b), c.same);
    // Asked in both directions because a comparison that walks one side alone could overlook an
    // extra item on the other.
    EXPECT_EQ(json::SameEncoding(b, a), c.same);
    // Each case is what the writer shows.
    EXPECT_EQ(Canonical(a) == Canonical(b), c.same);
  }
}

TEST(SameEncoding, AbsentAndPresentEmptyDiffer) {
  // The always-written list and map are written as null when absent and as
  // [] or {} when present and empty, though the containers compare equal.
  Sample absent, empty;
  empty.list = List<std::string>(std::vector<std::string>{});
  EXPECT_FALSE(json::SameEncoding(absent, empty));
  EXPECT_NE(Canonical(absent), Canonical(empty));
  // A fresh record for each type, so that only one field differs from the absent one and the
  // result can be traced to it.
  Sample emptyMap;
  emptyMap.map = Map<int64_t>(std::map<std::string, int64_t>{});
  EXPECT_FALSE(json::SameEncoding(absent, emptyMap));
  EXPECT_NE(Canonical(absent), Canonical(emptyMap));
  Sample emptyBytes;
  emptyBytes.bytes = Bytes("");
  EXPECT_FALSE(json::SameEncoding(absent, emptyBytes));
  EXPECT_NE(Canonical(absent), Canonical(emptyBytes));
  EXPECT_TRUE(json::SameEncoding(absent, Sample{}));
}

TEST(ProvenRoundTrip, DepthLimit) {
  // The record is depth 0 and its field 1; the innermost integer of 15
  // nested lists is at depth 16, the deepest the reader takes.
  Deep<15> ok;
  // Sixteen lists put the integer at depth 17, one past the limit. Canonical still writes such a
  // record; it is the reader that refuses it.
  Deep<16> deep;
  EXPECT_TRUE(json::ProvenRoundTrip(ok, Canonical(ok)));
  EXPECT_TRUE(readsBackEqual(ok));
  EXPECT_FALSE(json::ProvenRoundTrip(deep, Canonical(deep)));
  EXPECT_FALSE(readsBackEqual(deep));
}

}  // namespace
}  // namespace security
