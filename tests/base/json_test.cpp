/*
 * Runs the JSON code from the parser up to whole records. Where the two parsers must agree, a
 * table of texts goes through detail::parse_with once per parser; the other tests call parse or
 * read and take whichever parser those use. Small records and enumerations declared between the
 * tests describe themselves through json_fields and json_enum overloads, which drive reading,
 * writing and conversion to nlohmann values. Several tests share these types and the sample()
 * builder, so changing a field, its order or its default changes expected texts elsewhere.
 */
#include "base/json.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvelta::base::json {
namespace {

using detail::Parser;
// Tests that loop over this list hold both parsers to the same rows, so a difference in verdict,
// number kind or member order shows up as a failure labelled by parser_name.
constexpr Parser kParsers[] = {Parser::simdjson, Parser::nlohmann_sax};
const char* parser_name(Parser parser) { return parser == Parser::simdjson ? "simdjson" : "nlohmann"; }

// Documents both parsers must accept or refuse alike.
TEST(Json, AcceptsOnlyStrictDocuments) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Texts with a raw zero byte are given an explicit length, since building a string from a plain
  // literal stops at the first zero: the 4-byte row would shrink to "1\n", which is a valid
  // document. The nesting rows count brackets exactly: one plus 1024 opening brackets need 1025
  // closing ones, so 1024 leave the outermost array open.
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n[1, \"a\", null, true, false, {\"k\": []}] \n", true},
      {"\"\\ud83d\\ude00\"", true},  // a surrogate pair
      {"\"\\u0000\"", true},
      {"18446744073709551616", true},  // beyond 64 bits: a real number
      {"{\"big\": 1234567890123456789012345678901234567890}", true},
      {"{} x", false},           // trailing text
      {"{}}", false},
      {"1 2", false},
      {"\xEF\xBB\xBF{}", false},  // byte order mark
      {"\"\xff\"", false},        // invalid UTF-8 in a string
      {"\"\xed\xa0\x80\"", false},  // an encoded surrogate
      {"\"\xc0\xaf\"", false},    // overlong
      {"{} \xff", false},         // invalid UTF-8 after the value
      {"\"\\ud800\"", false},     // lone high surrogate escape
      {"\"\\udc00\"", false},     // lone low surrogate escape
      {"\"\\ud800\\u0041\"", false},
      {"\"a\tb\"", false},        // unescaped control character
      {"\"\\x\"", false},
      {"", false},
      {"   ", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"1e400", true},   // beyond a double: read as a number all the same
      {"nul", false},
      {std::string("1\n\0e", 4), false},  // a raw zero byte ends nothing
      {std::string("[\"a\0\"]", 6), false},
      {"[" + std::string(1024, '[') + std::string(1025, ']'), true},  // 1025 levels: no depth limit
      {std::string(100000, '[') + std::string(100000, ']'), true},
      {"[" + std::string(1024, '[') + std::string(1024, ']'), false},  // unclosed at depth
      {std::string(1024, '[') + std::string(1024, ']'), true},
  };
  for (Parser parser : kParsers) {
    for (const auto& c : cases) {
      auto parsed = detail::parse_with(c.text, parser);
      // EXPECT lets the loop go on after a mismatch, so one run reports each row and parser that
      // disagrees.
      EXPECT_EQ(parsed.has_value(), c.valid) << parser_name(parser) << ": " << c.text;
      // The message is read only after a refusal, because a successful result holds no error; a
      // row wrongly accepted has already failed above.
      if (!c.valid && !parsed) {
        EXPECT_TRUE(parsed.error().starts_with("invalid JSON")) << parsed.error();
      }
    }
  }
}

// The fast parser reads past the end of its input; a document that ends
// right before an unreadable page must still parse (it is copied first).
TEST(Json, ParsesDocumentsEndingAtAPageBoundary) {
  // The protected address must be a multiple of the page size, so the size is asked of the system
  // at run time. Two pages are mapped together to make sure that the unreadable one directly
  // follows the readable one.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* pages = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(::mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
  for (std::string_view text : {"{\"a\": [1, 2, \"x\"]}", "7", "[]"}) {
    // Places the text so that its last byte is the last readable one. With a 4096-byte page, "[]"
    // starts at offset 4094, and reading a single byte beyond it faults instead of quietly
    // returning padding.
    char* start = static_cast<char*>(pages) + page - text.size();
    std::memcpy(start, text.data(), text.size());
    auto document = parse(std::string_view(start, text.size()));
    ASSERT_TRUE(document.has_value()) << text;
  }
  ::munmap(pages, 2 * page);
}

// The kind follows from the spelling and the 64-bit range together: a fraction or exponent makes a
// real even when the value is whole, as in 1.0, and so does an integer too large for its 64-bit
// type. A minus sign makes even -0 a negative integer.
TEST(Json, TellsNumberKindsApartAndKeepsTheirText) {
  struct Case {
    std::string text;
    Kind kind;
    double value;
  };
  // 18446744073709551615 and 18446744073709551616 round to the same double, so the kind is what
  // separates those rows. In the small exponents the digits shift the scale: 0.00001e-400 is
  // 1e-405 and becomes zero, while 1000e-326 is 1e-323, which a double can still hold as a
  // subnormal.
  const Case cases[] = {
      {"0", Kind::unsigned_integer, 0},
      {"18446744073709551615", Kind::unsigned_integer, 18446744073709551615.0},
      {"9223372036854775808", Kind::unsigned_integer, 9223372036854775808.0},
      {"-1", Kind::negative_integer, -1},
      {"-0", Kind::negative_integer, 0},
      {"-9223372036854775808", Kind::negative_integer, -9223372036854775808.0},
      {"1.0", Kind::real, 1},
      {"1e2", Kind::real, 100},
      {"-2.5E-3", Kind::real, -0.0025},
      {"18446744073709551616", Kind::real, 18446744073709551616.0},
      {"-9223372036854775809", Kind::real, -9223372036854775809.0},
      // Beyond the range of a double, as written or as an integer.
      {"1e400", Kind::real, std::numeric_limits<double>::infinity()},
      {"-1.5E+400", Kind::real, -std::numeric_limits<double>::infinity()},
      {"1" + std::string(400, '0'), Kind::real, std::numeric_limits<double>::infinity()},
      {"0.00001e-400", Kind::real, 0},
      {"1000e-326", Kind::real, 1e-323},
      // Exponents at the limits of a 64-bit integer (no overflow on the way).
      {"99999999999999000000000000001e9223372036854775807", Kind::real, std::numeric_limits<double>::infinity()},
      {"0.0001e-9223372036854775808", Kind::real, 0},
  };
  for (Parser parser : kParsers) {
    for (const auto& c : cases) {
      // Inside an array and alone: simdjson treats a lone number apart.
      for (const std::string& text : {c.text, "[" + c.text + "]"}) {
        auto parsed = detail::parse_with(text, parser);
        ASSERT_TRUE(parsed) << parser_name(parser) << ": " << text << ": " << parsed.error();
        Value value = parsed->root();
        // Unwraps the bracketed form to its single element, so both spellings meet the same
        // expectations; number_text must then give the number without the brackets.
        if (value.is_array()) value = *value.elements().begin();
        // The kind and the text are compared exactly. The double is compared with a tolerance of a
        // few units in the last place, which also treats -0.0 and 0.0 as equal.
        EXPECT_EQ(value.kind(), c.kind) << parser_name(parser) << ": " << text;
        EXPECT_EQ(value.number_text(), c.text) << parser_name(parser);
        EXPECT_DOUBLE_EQ(value.number(), c.value) << parser_name(parser) << ": " << text;
      }
    }
  }
  auto parsed = parse("[18446744073709551615, -9223372036854775808]");
  ASSERT_TRUE(parsed);
  auto it = parsed->root().elements().begin();
  // Reads the extremes through the integer accessors, because a double cannot represent
  // 18446744073709551615 and would hide an error of one.
  EXPECT_EQ((*it).unsigned_integer(), 18446744073709551615u);
  EXPECT_EQ((*++it).negative_integer(), INT64_MIN);
}

TEST(Json, KeepsMembersInOrderWithTheirDuplicates) {
  for (Parser parser : kParsers) {
    auto parsed = detail::parse_with(R"({"b":1,"a":{"x":[true,"\u00e9\n"]},"b":"two","c":null})", parser);
    ASSERT_TRUE(parsed) << parsed.error();
    Value root = parsed->root();
    // The size counts members, not distinct keys: b, a, b and c make four.
    ASSERT_EQ(root.size(), 4u);
    std::vector<std::string> keys;
    for (auto [key, value] : root.members()) keys.emplace_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "c"})) << parser_name(parser);
    // The two b members differ in type, so the lookups cannot be confused: find stops at the
    // first, the number 1, and find_last gives the later one, "two". A missing key gives an empty
    // result rather than an error.
    EXPECT_EQ(root.find("b")->kind(), Kind::unsigned_integer);
    EXPECT_EQ(root.find_last("b")->string(), "two");
    EXPECT_FALSE(root.find("z"));
    Value list = *root.find("a")->find("x");
    ASSERT_EQ(list.size(), 2u);
    auto element = list.elements().begin();
    EXPECT_TRUE((*element).boolean());
    EXPECT_EQ((*++element).string(), "\xc3\xa9\n");
    EXPECT_TRUE(root.find("c")->is_null());
  }
}

// A record of each member kind the readers support.
enum class Colour { red, green };
// The order here is the order in which the "unknown variant" error lists the names, and a value
// must be listed to be readable by name.
constexpr std::array<Colour, 2> kColours = {Colour::red, Colour::green};
std::string_view colour_name(Colour colour) { return colour == Colour::red ? "red" : "green"; }
// Overloads are chosen by the Tag type. This loose form takes a plain string when read in a loose
// record, yet also accepts the object form inside a strict record, as Painted shows.
constexpr auto json_enum(Tag<Colour>) { return enum_names(kColours, colour_name); }

// An absent size and a null size both read as nullopt, and both are written back as null, so the
// difference is lost in a round trip.
struct Item {
  std::string path;
  std::optional<std::uint64_t> size;
};
constexpr auto json_fields(Tag<Item>) { return fields(field("path", &Item::path), field("size", &Item::size)); }

// The initial values matter for reading: flag stays true when its key is absent. The member order
// also matters, since tests fill this type with positional braces.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::uint64_t revision = 0;
  Colour colour = Colour::red;
  std::vector<Item> items;
  bool flag = true;
};
constexpr auto json_fields(Tag<Sample>) {
  // The order listed here is the order written. optional_field lets the key be absent but still
  // refuses null, whereas a std::optional member such as note accepts both.
  return fields(field("name", &Sample::name), field("note", &Sample::note), field("revision", &Sample::revision),
                field("colour", &Sample::colour), field("items", &Sample::items),
                optional_field("flag", &Sample::flag));
}

struct Strict {
  std::string name;
};
// Strict fields refuse unlisted keys, which loose ones skip, and they also allow the record to be
// given as an array of its values in this order.
constexpr auto json_fields(Tag<Strict>) { return strict_fields(field("name", &Strict::name)); }

// The revision is pasted in as raw JSON, so a caller can pass null, 1.0 or a quoted string. The
// extra text lands after the items list and must bring its own leading comma: ,"flag":false gives
// ...}],"flag":false}.
std::string sample(std::string_view revision, std::string_view extra = "") {
  return R"({"name":"n","note":"x","revision":)" + std::string(revision) +
         R"(,"colour":"green","items":[{"path":"a"}])" + std::string(extra) + "}";
}

TEST(Json, RecordReaderRules) {
  struct Case {
    std::string label;
    std::string text;
    bool valid;
  };
  // Duplicates count per object and for listed keys only, so the name inside the unlisted "o" does
  // not clash with the outer one. Skipped members may hold numbers beyond a double, as 1e400 does
  // in "huge", but the same number as the revision is refused because there it must become a u64.
  // The "\"1e999" string checks that digits after an escaped quote are still text.
  const Case cases[] = {
      {"complete", sample("7"), true},
      {"trailing text", sample("7") + " x", false},
      {"a listed key twice", sample("7", R"(,"name":"m")"), false},
      {"an unlisted key twice", sample("7", R"(,"downloads":1,"downloads":[{}])"), true},
      {"unlisted keys of any value", sample("7", R"(,"big":18446744073709551616,"f":1.5,"o":{"name":1})"), true},
      {"unlisted numbers beyond a double", sample("7", R"(,"huge":1e400,"s":"\"1e999","m":[-1e400,2e999])"), true},
      {"an unlisted member nested deeply",
       sample("7", ",\"deep\":" + std::string(5000, '[') + "1e400" + std::string(5000, ']')), true},
      {"u64 from a number beyond a double", sample("1e400"), false},
      {"null for a required text", R"({"name":null,"revision":1,"colour":"red","items":[]})", false},
      {"null and absent optionals",
       R"({"name":"","note":null,"revision":1,"colour":"red","items":[{"path":"p","size":null}]})", true},
      {"a missing required key", R"({"name":"n","revision":1,"colour":"red"})", false},
      {"null for a list", R"({"name":"n","revision":1,"colour":"red","items":null})", false},
      {"null for a defaulted field", sample("1", R"(,"flag":null)"), false},
      {"a nested listed key twice", R"({"name":"n","revision":1,"colour":"red","items":[{"path":"a","path":"b"}]})",
       false},
      {"u64 maximum", sample("18446744073709551615"), true},
      {"u64 zero", sample("0"), true},
      {"u64 from 1.0", sample("1.0"), false},
      {"u64 from -1", sample("-1"), false},
      {"u64 from -0", sample("-0"), false},
      {"u64 from 1e2", sample("1e2"), false},
      {"u64 from 2^64", sample("18446744073709551616"), false},
      {"u64 from a string", sample("\"5\""), false},
      {"u64 from null", sample("null"), false},
      {"an unknown enumeration name", R"({"name":"n","revision":1,"colour":"Red","items":[]})", false},
      {"invalid UTF-8", sample("7", ",\"x\":\"\xff\""), false},
      {"a lone surrogate escape", sample("7", R"(,"x":"\udc00")"), false},
      {"a byte order mark", "\xEF\xBB\xBF" + sample("7"), false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    auto read_back = read<Sample>(c.text);
    EXPECT_EQ(read_back.has_value(), c.valid) << c.label << (read_back ? "" : ": " + read_back.error());
  }

  // The largest u64 must arrive unchanged, which it could not do by way of a double. The explicit
  // false proves that flag is really read, as its default is true.
  auto full = read<Sample>(sample("18446744073709551615", R"(,"flag":false)"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->note, "x");
  EXPECT_EQ(full->revision, 18446744073709551615u);
  EXPECT_EQ(full->colour, Colour::green);
  ASSERT_EQ(full->items.size(), 1u);
  EXPECT_EQ(full->items[0].path, "a");
  EXPECT_EQ(full->items[0].size, std::nullopt);
  EXPECT_FALSE(full->flag);
  auto defaults = read<Sample>(R"({"name":"n","revision":1,"colour":"red","items":[]})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->note, std::nullopt);
  EXPECT_TRUE(defaults->flag);
}

struct Reading {
  double value = 0;
};
constexpr auto json_fields(Tag<Reading>) { return fields(field("value", &Reading::value)); }

// A listed double takes every number a double holds and refuses the rest.
TEST(Json, DoubleMembersRefuseNumbersBeyondTheirRange) {
  struct Case {
    std::string number;
    std::optional<double> value;  // nothing: refused
  };
  // The two ends of the range differ: 1e-400 is too small and rounds to 0.0, which is accepted,
  // while 1e400 would become infinity and is refused. A 1 followed by 400 zeros is refused too,
  // though it has no exponent.
  const Case cases[] = {
      {"1.5", 1.5},
      {"1e308", 1e308},
      {"-1e308", -1e308},
      {"1e-400", 0.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1" + std::string(400, '0'), std::nullopt},
  };
  for (Parser parser : kParsers) {
    for (const auto& c : cases) {
      auto document = detail::parse_with(R"({"value":)" + c.number + "}", parser);
      // Parsing must succeed even for the refused rows; that pins the refusal on read_into and not
      // on the parser.
      ASSERT_TRUE(document) << parser_name(parser) << ": " << c.number << ": " << document.error();
      Reading reading;
      Status status = read_into(document->root(), reading);
      // A failed status is turned into nullopt, so whatever the record holds after a failure is
      // never compared.
      EXPECT_EQ(status ? std::optional<double>(reading.value) : std::nullopt, c.value)
          << parser_name(parser) << ": " << c.number;
    }
  }
}

// A signed document's shape: strict records with their array form, a
// strict enumeration and a map whose repeated key keeps the later member.
enum class Level { low, high };
constexpr std::array<Level, 2> kLevels = {Level::low, Level::high};
std::string_view level_name(Level level) { return level == Level::low ? "low" : "high"; }
constexpr auto json_enum(Tag<Level>) { return strict_enum_names(kLevels, level_name); }

// The field order fixes the array form: ["x",2] puts "x" in id and 2 in small.
struct Leaf {
  std::string id;
  std::uint8_t small = 0;
};
constexpr auto json_fields(Tag<Leaf>) { return strict_fields(field("id", &Leaf::id), field("small", &Leaf::small)); }

// Combines the strict features in one record: a strict enumeration, a map of strict records and a
// nested strict record, so the array form can be tried at two depths.
struct Tree {
  Level level = Level::low;
  LaterWinsMap<Leaf> leaves;
  Leaf main;
};
constexpr auto json_fields(Tag<Tree>) {
  return strict_fields(field("level", &Tree::level), field("leaves", &Tree::leaves), field("main", &Tree::main));
}

// Puts the loose Colour inside a strict record, to show that the enclosing record decides whether
// the object form is allowed.
struct Painted {
  Colour colour = Colour::red;
};
constexpr auto json_fields(Tag<Painted>) { return strict_fields(field("colour", &Painted::colour)); }

TEST(Json, StrictRecordsReadArrayFormsEnumerationObjectsAndLaterMapKeys) {
  struct Case {
    std::string label;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"object form", R"({"level":"high","leaves":{},"main":{"id":"m","small":1}})", true},
      {"array forms at both depths", R"(["high",{"a":["x",2]},["m",1]])", true},
      {"enumeration object", R"({"level":{"high":null},"leaves":{},"main":["m",1]})", true},
      {"enumeration object with a value", R"({"level":{"high":1},"leaves":{},"main":["m",1]})", false},
      {"empty enumeration object", R"({"level":{},"leaves":{},"main":["m",1]})", false},
      {"enumeration object of two members", R"({"level":{"high":null,"low":null},"leaves":{},"main":["m",1]})", false},
      {"enumeration in another case", R"({"level":{"High":null},"leaves":{},"main":["m",1]})", false},
      {"enumeration null", R"({"level":null,"leaves":{},"main":["m",1]})", false},
      {"array form too short", R"(["high",{},["m"]])", false},
      {"array form too long", R"(["high",{},["m",1,2]])", false},
      {"unknown key, even null", R"({"level":"low","leaves":{},"main":["m",1],"extra":null})", false},
      {"key in another case", R"({"Level":"low","leaves":{},"main":["m",1]})", false},
      {"repeated record key", R"({"level":"low","level":"low","leaves":{},"main":["m",1]})", false},
      {"map given as an array", R"({"level":"low","leaves":[],"main":["m",1]})", false},
      {"u8 256", R"({"level":"low","leaves":{},"main":["m",256]})", false},
      {"u8 2.0", R"({"level":"low","leaves":{},"main":["m",2.0]})", false},
      {"escaped member names", R"({"\u006cevel":"low","leaves":{},"m\u0061in":["m",255]})", true},
  };
  for (const auto& c : cases) {
    auto tree = read<Tree>(c.text);
    EXPECT_EQ(tree.has_value(), c.valid) << c.label << (tree ? "" : ": " + tree.error());
  }

  // The members come in another order than declared, with b twice. The later b replaces the
  // earlier, leaving two leaves with "3" under b.
  auto tree = read<Tree>(R"({"leaves":{"b":["1",1],"a":["2",2],"b":["3",3]},"level":{"high":null},"main":["m",7]})");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->level, Level::high);
  ASSERT_EQ(tree->leaves.size(), 2u);
  EXPECT_EQ(tree->leaves.at("b").id, "3");
  EXPECT_EQ(tree->main.small, 7);
  // The writer keeps the object forms, the map in key order.
  EXPECT_EQ(
      write(*tree),
      R"({"level":"high","leaves":{"a":{"id":"2","small":2},"b":{"id":"3","small":3}},"main":{"id":"m","small":7}})");
  // Loose records and enumerations keep refusing those forms.
  EXPECT_FALSE(read<Item>(R"(["p",1])"));
  EXPECT_FALSE(read<Sample>(R"({"name":"n","revision":1,"colour":{"red":null},"items":[]})"));
  // A loose enumeration read as a member of a strict record takes the
  // object form there, with the same rules.
  EXPECT_EQ(read<Painted>(R"({"colour":{"green":null}})").value().colour, Colour::green);
  // A record of one field has an array form of one element, and here that element is itself an
  // enumeration in object form.
  EXPECT_EQ(read<Painted>(R"([{"red":null}])").value().colour, Colour::red);
  EXPECT_EQ(read<Painted>(R"(["green"])").value().colour, Colour::green);
  EXPECT_EQ(read<Painted>(R"({"colour":{"green":1}})").error(), "invalid type: integer `1`, expected null");
  EXPECT_FALSE(read<Painted>(R"({"colour":{"green":null,"red":null}})"));
  EXPECT_FALSE(read<Painted>(R"({"colour":{"blue":null}})"));
}

TEST(Json, ReaderErrorsNameTheFault) {
  EXPECT_EQ(read<Sample>(sample("7", R"(,"name":"m")")).error(), "duplicate field `name`");
  // Revision, colour and items are all missing, and the first of them in declared order is
  // reported. The absent note comes earlier but is optional, so it is passed over.
  EXPECT_EQ(read<Sample>(R"({"name":"n"})").error(), "missing field `revision`");
  EXPECT_EQ(read<Sample>(sample("null")).error(), "invalid type: null, expected an unsigned integer");
  // The message quotes the number as it was written, 1.0 and not 1.
  EXPECT_EQ(read<Sample>(sample("1.0")).error(), "invalid type: floating point `1.0`, expected an unsigned integer");
  EXPECT_EQ(read<Sample>(R"({"name":"n","revision":1,"colour":"blue","items":[]})").error(),
            "unknown variant `blue`, expected one of `red`, `green`");
  EXPECT_EQ(read<Sample>(R"({"name":"n","revision":1,"colour":2,"items":[]})").error(),
            "invalid type: number, expected variant identifier");
  EXPECT_EQ(read<Strict>(R"({"name":"n","other":1})").error(), "unknown field `other`");
  EXPECT_TRUE(read<Strict>(R"({"name":"n"})"));
}

TEST(Json, IntegerMembersCheckTheirRange) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> as_i32;
    std::optional<std::uint8_t> as_u8;
  };
  // Each bound is tried on both sides. Plain narrowing would turn 256 into 0 and -1 into 255 for a
  // u8, and 2147483648 into the lowest i32, so those rows show that the range is checked before
  // the conversion.
  const Case cases[] = {
      {"255", 255, 255},
      {"256", 256, std::nullopt},
      {"-1", -1, std::nullopt},
      {"-2147483648", INT32_MIN, std::nullopt},
      {"-2147483649", std::nullopt, std::nullopt},
      {"2147483648", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
  };
  // A bare number is a whole document here, so read works on plain integers without a record
  // around them.
  for (const auto& c : cases) {
    auto i32 = read<std::int32_t>(c.text);
    auto u8 = read<std::uint8_t>(c.text);
    EXPECT_EQ(i32 ? std::optional(*i32) : std::nullopt, c.as_i32) << c.text;
    EXPECT_EQ(u8 ? std::optional(*u8) : std::nullopt, c.as_u8) << c.text;
  }
}

TEST(Json, WritesRecordsCompactInDeclaredOrder) {
  Sample value{"a\"b\\c", std::nullopt, 18446744073709551615u, Colour::green, {{"p", 3}, {"q", std::nullopt}}, false};
  // Empty optionals are written as null rather than left out, and flag is written although its key
  // may be absent when read.
  EXPECT_EQ(write(value), R"({"name":"a\"b\\c","note":null,"revision":18446744073709551615,"colour":"green",)"
                          R"("items":[{"path":"p","size":3},{"path":"q","size":null}],"flag":false})");
  auto again = read<Sample>(write(value));
  ASSERT_TRUE(again) << again.error();
  // Sample has no equality operator, so the round trip is compared through the written text.
  EXPECT_EQ(write(*again), write(value));
  EXPECT_EQ(to_ordered_json(value).dump(), write(value));
}

// What nlohmann's writer finds for the records of this file, as a
// namespace of records that answers commands declares it.
using norvelta::base::json::to_json;

TEST(Json, RecordsBecomeNlohmannValuesWithTheWritersText) {
  Sample sample{"s", std::nullopt, 7, Colour::green, {{"p", 3}, {"q", std::nullopt}}, true};
  // The leaves are given with b before a, but the map holds them by key, so both texts list a
  // first.
  Tree tree{Level::high, {{"b", {"2", 2}}, {"a", {"1", 1}}}, {"m", 0}};
  EXPECT_EQ(nlohmann::ordered_json(sample).dump(), write(sample));
  EXPECT_EQ(nlohmann::ordered_json(tree).dump(), write(tree));
  // A sorted nlohmann value keeps its own key order.
  EXPECT_EQ(nlohmann::json(sample).dump(), R"({"colour":"green","flag":true,"items":[{"path":"p","size":3},)"
                                           R"({"path":"q","size":null}],"name":"s","note":null,"revision":7})");
  // Unlike write(), which replaces invalid UTF-8, the value keeps the bytes,
  // so nlohmann's strict dump still refuses them.
  Item broken{"a\xff", std::nullopt};
  EXPECT_EQ(write(broken), "{\"path\":\"a\xef\xbf\xbd\",\"size\":null}");
  // Looks at the stored string directly, as dumping this value would throw.
  EXPECT_EQ(nlohmann::ordered_json(broken)["path"], "a\xff");
  EXPECT_THROW((void)nlohmann::ordered_json(broken).dump(), nlohmann::json::type_error);
}

TEST(Json, MapsReadObjectsAndWriteInKeyOrder) {
  using Map = std::map<std::string, Item>;
  auto read_back = read<Map>(R"({"b":{"path":"2"},"a":{"path":"1","size":4}})");
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(write(*read_back), R"({"a":{"path":"1","size":4},"b":{"path":"2","size":null}})");
  // A plain map treats a repeated key as an error, unlike LaterWinsMap, which keeps the later
  // member.
  EXPECT_EQ(read<Map>(R"({"a":{"path":"1"},"a":{"path":"2"}})").error(), "duplicate key `a`");
  // The rules of the element type still apply inside a map: this Item lacks its required path, so
  // the whole read fails.
  EXPECT_FALSE(read<Map>(R"({"a":{"size":1}})"));
  EXPECT_FALSE(read<Map>("[]"));
  EXPECT_EQ(write(Map{}), "{}");
}

TEST(Json, WriterEscapesStrings) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The slash and the byte 7f are written as they are, while control characters below 0x20 are
  // escaped, by the short form where JSON has one. The "a\xff" literal is split before the b
  // because a hex escape would otherwise swallow it as another digit. An encoded surrogate gives
  // three replacement characters, one for each of its bytes.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},  // kept as UTF-8
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},  // invalid UTF-8 becomes U+FFFD
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer(out).string(c.text);
    EXPECT_EQ(out, c.json);
    // Whatever the input bytes, the output must be a valid document; this holds for the broken
    // rows because their bytes are replaced before they are written.
    EXPECT_TRUE(parse(out)) << out;
  }
}

}  // namespace
}  // namespace norvelta::base::json
