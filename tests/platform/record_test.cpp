/*
 * Pins the exact text the record writer gives and the exact errors the reader reports, using small
 * structs whose static specs drive both directions. Most tests take a value or a JSON text through
 * the reader or writer and compare whole strings, so a change in key order, number form or error
 * wording shows at once. Helpers turn a thrown error into its message, which lets one table hold
 * both failing and accepted texts. A final test feeds in random and deeply nested input, where a
 * record error is the only failure allowed.
 */
#include "platform/record.hpp"

#include <gtest/gtest.h>

#include <random>

namespace rec = tavrin_platform::record;
using tavrin_platform::Json;

namespace {

struct Inner {
  std::string name;
  std::uint32_t count = 0;
  static const rec::Spec<Inner>& record_spec() {
    // A function-local static is built on the first call and lives to the end of the program, so
    // the returned reference stays valid.
    static const auto spec = rec::Spec<Inner>::record("Inner").required("name", &Inner::name).defaulted("count", &Inner::count);
    return spec;
  }
  // EXPECT_EQ on whole Inner values in the list test needs this.
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::string id;
  double at = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  bool flag = false;
  std::uint64_t size = 0;
  std::optional<Inner> inner;
  std::optional<std::string> title;
  Json extra;
  std::int64_t when = 0;
  static const rec::Spec<Sample>& record_spec() {
    // The order of these calls is the order keys are written in and the position each field has in
    // the array form. Moving one changes both, and adding one changes the "10 elements" in an
    // expected error. The Emit argument affects writing: without one, an empty optional is left
    // out and a defaulted field is written even at its default.
    static const auto spec = rec::Spec<Sample>::record("Sample")
                                 .required("id", &Sample::id)
                                 .required("at", &Sample::at)
                                 .optional("note", &Sample::note)
                                 .defaulted("tags", &Sample::tags, rec::Emit::WhenNonEmpty)
                                 .defaulted("flag", &Sample::flag, rec::Emit::WhenTrue)
                                 .defaulted("size", &Sample::size)
                                 .optional("inner", &Sample::inner)
                                 .optional("title", &Sample::title, rec::Emit::NullWhenAbsent)
                                 .defaulted("extra", &Sample::extra)
                                 .defaulted("when", &Sample::when);
    return spec;
  }
};

struct Shape {
  struct Dot {
    static const rec::Spec<Dot>& record_spec() {
      static const auto spec = rec::Spec<Dot>::variant("Shape::Dot");
      return spec;
    }
  };
  struct Circle {
    double radius = 0;
    std::optional<std::string> label;
    static const rec::Spec<Circle>& record_spec() {
      static const auto spec =
          rec::Spec<Circle>::variant("Shape::Circle").required("radius", &Circle::radius).optional("label", &Circle::label);
      return spec;
    }
  };
  struct Line {
    std::uint32_t length = 0;
    static const rec::Spec<Line>& record_spec() {
      static const auto spec = rec::Spec<Line>::variant("Shape::Line").required("length", &Line::length);
      return spec;
    }
  };
  std::variant<Dot, Circle, Line> value;
  // The alternatives are listed in the order of the variant's types, so "circle" goes with index
  // 1. The error for an unknown tag lists the names in this order too.
  static const rec::Union<Shape>& record_spec() {
    static const auto u = rec::Union<Shape>("Shape", "kind")
                              .alternative("dot", Dot::record_spec())
                              .alternative("circle", Circle::record_spec())
                              .alternative("line", Line::record_spec());
    return u;
  }
};

// Gives the message without the line and column that what() adds. Only rec::Error is caught, so
// any other exception escapes and fails the test.
std::string read_error(auto fn) {
  try {
    fn();
  } catch (const rec::Error& e) {
    return e.message();
  }
  return "<no error>";
}

template <class T>
std::string text_error(std::string_view text) {
  return read_error([&] { (void)rec::from_text<T>(text); });
}

}  // namespace

TEST(RecordWrite, DeclaredOrderAndOmissions) {
  Sample s;
  s.id = "a";
  s.at = 1.5;
  // The empty note, tags, inner and the false flag are left out, while size and when are written
  // as 0. The empty title is written as null because of its Emit rule, and extra is null because a
  // fresh Json is null.
  EXPECT_EQ(rec::to_text(s), R"({"id":"a","at":1.5,"size":0,"title":null,"extra":null,"when":0})");
  s.note = "n";
  s.tags = {"x", "y"};
  s.flag = true;
  s.inner = Inner{"in", 3};
  s.title = "t";
  // A Json sorts its own keys, so "a" comes out before "z" even where the record around it keeps
  // declared order.
  s.extra = Json{{"z", 1}, {"a", {1, 2}}};
  s.when = -5;
  // A whole double keeps its point and is written 2.0, so it differs from an integer field.
  s.at = 2;
  EXPECT_EQ(rec::to_text(s),
            R"({"id":"a","at":2.0,"note":"n","tags":["x","y"],"flag":true,"size":0,"inner":{"name":"in","count":3},)"
            R"("title":"t","extra":{"a":[1,2],"z":1},"when":-5})");
  // The in-memory value sorts keys.
  EXPECT_EQ(rec::to_value(s).dump(),
            R"({"at":2.0,"extra":{"a":[1,2],"z":1},"flag":true,"id":"a","inner":{"count":3,"name":"in"},"note":"n",)"
            R"("size":0,"tags":["x","y"],"title":"t","when":-5})");
}

TEST(RecordWrite, PrettyForm) {
  Inner in{"x", 2};
  EXPECT_EQ(rec::to_pretty_text(in), "{\n  \"name\": \"x\",\n  \"count\": 2\n}");
  std::vector<Inner> none;
  EXPECT_EQ(rec::to_pretty_text(none), "[]");
  std::vector<Inner> two{{"a", 1}};
  EXPECT_EQ(rec::to_pretty_text(two), "[\n  {\n    \"name\": \"a\",\n    \"count\": 1\n  }\n]");
}

TEST(RecordWrite, InvalidUtf8AndEscapes) {
  // The lone \xff and the cut-off pair \xe2\x82 each become one U+FFFD, while the complete
  // \xc3\xa9 passes through. The literal is split before b because b is a hex digit and would join
  // the \x82 escape.
  Inner in{std::string("a\xff\xe2\x82" "b\"\\\n\x01\xc3\xa9"), 0};
  EXPECT_EQ(rec::to_text(in), "{\"name\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\\\"\\\\\\n\\u0001\xc3\xa9\",\"count\":0}");
  // Non-finite numbers cannot be JSON numbers.
  Sample s;
  s.at = std::numeric_limits<double>::infinity();
  EXPECT_NE(rec::to_text(s).find("\"at\":null"), std::string::npos);
}

TEST(RecordRead, RoundTrip) {
  // The text is already in the writer's form (declared order, 2.0 for the double), so it must come
  // back byte for byte. The size is 2^64 - 1, which a double cannot hold exactly.
  const std::string text =
      R"({"id":"a","at":2.0,"note":"n","tags":["x","y"],"flag":true,"size":18446744073709551615,)"
      R"("inner":{"name":"in","count":3},"title":"t","extra":{"a":[1,2],"z":1},"when":-5})";
  auto s = rec::from_text<Sample>(text);
  EXPECT_EQ(s.size, 18446744073709551615ull);
  EXPECT_EQ(rec::to_text(s), text);
  // The Json in between sorts its keys, yet the record is written in declared order again.
  auto v = rec::from_value<Sample>(Json::parse(text));
  EXPECT_EQ(rec::to_text(v), text);
}

TEST(RecordRead, MissingDefaultsAndNulls) {
  // Keys may come in any order, an integer reads into a double, and null reads as an empty
  // optional. The missing tags take their default.
  auto s = rec::from_text<Sample>(R"({"at":3,"id":"q","note":null,"inner":null,"title":null,"extra":null})");
  EXPECT_EQ(s.id, "q");
  EXPECT_EQ(s.at, 3.0);
  EXPECT_FALSE(s.note);
  EXPECT_FALSE(s.inner);
  EXPECT_TRUE(s.tags.empty());
  EXPECT_TRUE(s.extra.is_null());
}

// Missing fields are reported in declared order, so {} names id and not at. Known keys may not
// repeat, but the unknown zz may. A syntax error wins over a type mismatch: tru, 1e999 and 01 are
// all given to the string id, yet the errors are about the text itself. In 01 the number ends
// after the 0, so the 1 stands where a comma or brace belongs.
TEST(RecordRead, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // "Invalid value" means an integer out of range, such as -1 for u64 or 4294967296 (2^32) for
  // u32; "invalid type" means the wrong kind, so even 1.0 is refused for i64. An integer of 2^64
  // no longer fits u64 and is read as floating point, which changes its error. The array form may
  // stop early if the remaining fields can be absent: six elements do for Sample, but ["a"] lacks
  // the required at.
  const Case cases[] = {
      {R"({"at":1})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"id":"a"})", "missing field `at`"},
      {R"({"id":"a","at":1,"id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","at":1,"zz":1,"zz":{"x":[1]}})", "<no error>"},
      {R"({"id":null,"at":1})", "invalid type: null, expected a string"},
      {R"({"id":5,"at":1})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","at":"x"})", "invalid type: string \"x\", expected f64"},
      {R"({"id":"a","at":1,"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","at":1,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","at":1,"size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","at":1,"size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"a","at":1,"size":18446744073709551616})", "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"id":"a","at":1,"inner":{"name":"x","count":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","at":1,"inner":{"name":"x","count":4294967295}})", "<no error>"},
      {R"({"id":"a","at":1,"inner":{"count":1}})", "missing field `name`"},
      {R"({"id":"a","at":1,"inner":[]})", "invalid length 0, expected struct Inner with 2 elements"},
      {R"({"id":"a","at":1,"inner":["x",1,2]})", "invalid length 3, expected struct Inner with 2 elements"},
      {R"({"id":"a","at":1,"inner":"x"})", "invalid type: string \"x\", expected struct Inner"},
      {R"({"id":"a","at":1,"when":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"a","at":1,"when":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"id":"a","at":1} x)", "trailing characters"},
      {R"({"id":"a","at":1} {})", "trailing characters"},
      {"{\"id\":\"a\",\"at\":1} \n\t\r", "<no error>"},
      {R"({"id":"a","at":1,})", "trailing comma"},
      {R"({"id":"a" "at":1})", "expected `,` or `}`"},
      {R"({"id")", "EOF while parsing an object"},
      {R"({"id":"a)", "EOF while parsing a string"},
      {R"()", "EOF while parsing a value"},
      {R"({"id":tru})", "expected ident"},
      {R"({"id":"\x"})", "invalid escape"},
      {R"({"id":1e999})", "number out of range"},
      {R"({"id":01})", "expected `,` or `}`"},
      {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"id\":\"a\xff\"}", "invalid unicode code point"},
      {R"({"id":"\ud800"})", "lone surrogate in \\u escape"},
      {R"({"id":"\ud800x"})", "lone surrogate in \\u escape"},
      {R"({"id":"\ud800\u0041"})", "lone surrogate in \\u escape"},
      {R"({"id":"\udc00"})", "lone surrogate in \\u escape"},
      {R"(["a",1,"n",["t"],true,5])", "<no error>"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 10 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Sample>(c.text), c.error) << c.text;
  }
}

TEST(RecordRead, ErrorPositions) {
  try {
    (void)rec::from_text<Sample>("{\"id\":\"a\",\n\"at\":1}  x");
    // FAIL() records the failure and returns without throwing a rec::Error, so the catch below
    // cannot hide a read that wrongly succeeds.
    FAIL();
  } catch (const rec::Error& e) {
    EXPECT_EQ(e.line(), 2u);
    // Columns count from 1: "at":1} fills seven, two spaces follow, and x is the tenth.
    EXPECT_EQ(e.column(), 10u);
    EXPECT_STREQ(e.what(), "trailing characters at line 2 column 10");
  }
  try {
    (void)rec::from_value<Sample>(Json{{"at", 1}});
    FAIL();
  } catch (const rec::Error& e) {
    // A Json value has no text position, so what() is the bare message.
    EXPECT_STREQ(e.what(), "missing field `id`");
  }
}

TEST(RecordRead, EscapesDecode) {
  auto in = rec::from_text<Inner>(R"({"name":"\u00e9\ud83d\ude00\n\/"})");
  // The surrogate pair d83d de00 joins into U+1F600, four bytes in UTF-8.
  EXPECT_EQ(in.name, "\xc3\xa9\xf0\x9f\x98\x80\n/");
}

TEST(RecordRead, DepthLimit) {
  // Together the two depths place the limit at 100 or more and below 200.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(read_error([&] { (void)rec::parse(deep); }), "recursion limit exceeded");
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_NO_THROW((void)rec::parse(ok));
}

TEST(RecordUnion, TagAnywhereAndVariants) {
  // The tag may follow other keys, so radius is met before its variant is known. Writing puts the
  // tag first and drops the unknown x.
  Shape s = rec::from_text<Shape>(R"({"radius":2,"x":1,"kind":"circle"})");
  // Stops the test on the wrong variant, where std::get would throw.
  ASSERT_EQ(s.value.index(), 1u);
  EXPECT_EQ(std::get<Shape::Circle>(s.value).radius, 2.0);
  EXPECT_EQ(rec::to_text(s), R"({"kind":"circle","radius":2.0})");
  EXPECT_EQ(rec::to_text(rec::from_text<Shape>(R"({"kind":"dot","radius":"ignored"})")), R"({"kind":"dot"})");
  // In the array form the tag is the first element and the variant's fields follow. The tag is not
  // counted in length errors: ["circle"] has length 0.
  EXPECT_EQ(rec::to_text(rec::from_text<Shape>(R"(["line",7])")), R"({"kind":"line","length":7})");
  EXPECT_EQ(rec::to_text(rec::from_text<Shape>(R"(["dot"])")), R"({"kind":"dot"})");

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"radius":2})", "missing field `kind`"},
      {R"({"kind":"circle","kind":"circle","radius":1})", "duplicate field `kind`"},
      {R"({"kind":"Circle"})", "unknown variant `Circle`, expected one of `dot`, `circle`, `line`"},
      {R"({"kind":"circle"})", "missing field `radius`"},
      {R"({"kind":"circle","radius":1,"radius":2})", "duplicate field `radius`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("dot")", "invalid type: string \"dot\", expected internally tagged enum Shape"},
      {R"(["circle"])", "invalid length 0, expected struct variant Shape::Circle with 2 elements"},
      {R"({"kind":"line","length":-1})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Shape>(c.text), c.error) << c.text;
  }
  EXPECT_EQ(rec::unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(rec::unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
}

TEST(RecordRead, ListsReadWhole) {
  auto xs = rec::from_text<std::vector<Inner>>(R"([{"name":"a"},{"name":"b","count":2}])");
  ASSERT_EQ(xs.size(), 2u);
  // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(xs[1], (Inner{"b", 2}));
  EXPECT_EQ(text_error<std::vector<Inner>>(R"([{"name":"a"},{"count":2}])"), "missing field `name`");
  std::string err;
  EXPECT_FALSE(rec::try_from_text<Inner>("{", &err));
  EXPECT_EQ(err, "EOF while parsing an object at line 1 column 1");
}

// Random and hostile inputs never crash the reader or the writer.
TEST(RecordFuzz, NeverCrashes) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \\untrfalsekindcircleradius\xff\xc3\xa9\x01";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    try {
      // A text that happens to read is written back too, so the writer also meets odd values.
      auto s = rec::from_text<Shape>(text);
      (void)rec::to_text(s);
    } catch (const rec::Error&) {
    }
    try {
      auto s = rec::from_text<Sample>(text);
      (void)rec::to_text(s);
    } catch (const rec::Error&) {
    }
  }
  // Deep nesting inside an unknown key and huge numbers.
  std::string deep = R"({"id":"a","at":1,"x":)" + std::string(100000, '[') + "}";
  // Depth counts even inside the value of an unknown key, and the limit is hit before the missing
  // closing brackets are noticed.
  EXPECT_EQ(text_error<Sample>(deep), "recursion limit exceeded");
  // 1e308 still fits a double, but 400 nines exceed its largest value of about 1.8e308.
  EXPECT_EQ(text_error<Sample>(R"({"id":"a","at":1e308,"size":)" + std::string(400, '9') + "}"),
            "number out of range");
}
