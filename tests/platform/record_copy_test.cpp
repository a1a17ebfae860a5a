// A record's text copied straight to its sorted-keys form gives the bytes
// of the text read, written and passed through a Json, and only a text the
// record writer wrote is copied; a writer that sorts keys writes the same
// bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/record.hpp"
#include "written_back.hpp"

namespace rec = tavrin_platform::record;
using tavrin_platform::Json;
using tavrin_platform::OrderedJson;

namespace {

using tavrin_test::written_back;

struct Item {
  std::string zeta;
  std::optional<double> alpha;
  std::uint8_t small = 0;
  static const rec::Spec<Item>& record_spec() {
    static const auto& spec = *new auto(rec::Spec<Item>::record("Item")
                                            .required("zeta", &Item::zeta)
                                            .optional("alpha", &Item::alpha)
                                            .defaulted("small", &Item::small));
    return spec;
  }
};

struct Words {
  std::vector<std::string> list;
  bool loud = false;
  std::int64_t delta = 0;
  static const rec::Spec<Words>& record_spec() {
    static const auto& spec = *new auto(rec::Spec<Words>::variant("Words")
                                            .defaulted("list", &Words::list, rec::Emit::WhenNonEmpty)
                                            .defaulted("loud", &Words::loud, rec::Emit::WhenTrue)
                                            .required("delta", &Words::delta));
    return spec;
  }
};

struct CopyShape {
  Json value;
  static const rec::Spec<CopyShape>& record_spec() {
    static const auto& spec = *new auto(rec::Spec<CopyShape>::variant("Shape").required("value", &CopyShape::value));
    return spec;
  }
};

struct Part {
  std::variant<Words, CopyShape> value;
  static const rec::Union<Part>& record_spec() {
    static const auto& u =
        *new auto(rec::Union<Part>("Part", "kind").alternative("words", Words::record_spec()).alternative("shape", CopyShape::record_spec()));
    return u;
  }
};

struct Doc {
  std::string id;
  Part part;
  std::vector<Item> items;
  double at = 0;
  std::optional<std::string> note;     // null when absent
  std::optional<std::uint32_t> count;  // left out when absent
  static const rec::Spec<Doc>& record_spec() {
    static const auto& spec = *new auto(rec::Spec<Doc>::record("Doc")
                                            .required("id", &Doc::id)
                                            .required("part", &Doc::part)
                                            .defaulted("items", &Doc::items)
                                            .required("at", &Doc::at)
                                            .optional("note", &Doc::note, rec::Emit::NullWhenAbsent)
                                            .optional("count", &Doc::count));
    return spec;
  }
};

Doc words_doc() {
  Doc d;
  d.id = "caf\u00e9 \"q\" \\ \x01\x1f\x7f \b\f\n\r\t </x> \U0001F600";
  d.part.value = Words{{"b", "", "a"}, true, -42};
  d.items = {{"z", 1.5, 255}, {"", std::nullopt, 0}, {"y", -0.0, 1}};
  d.at = 1734300000.123456;
  d.note = "n";
  d.count = 4294967295u;
  return d;
}

TEST(RecordCopy, CopiesWhatTheWriterWroteAsTheJsonHasIt) {
  std::vector<Doc> docs;
  docs.push_back(words_doc());
  docs.push_back(Doc{});  // every default, an empty id and no items
  {
    Doc d = words_doc();
    d.part.value = Words{};
    d.note.reset();
    d.count.reset();
    d.at = 1e300;
    docs.push_back(d);
  }
  {
    Doc d = words_doc();
    d.at = 5;  // written 5.0
    d.items = {{"\u00e9", 1e-7, 2}};
    docs.push_back(d);
  }
  for (const auto& d : docs) {
    const std::string text = rec::to_text(d);
    std::string out = "before";
    ASSERT_TRUE(rec::append_sorted_copy<Doc>(out, text)) << text;
    EXPECT_EQ(out, "before" + written_back(text)) << text;
    EXPECT_EQ(rec::to_sorted_text(d), written_back(text)) << text;
  }
}

TEST(RecordCopy, LeavesEveryOtherTextToTheLongWay) {
  struct Case {
    const char* why;
    std::string text;
  };
  const Case cases[] = {
      {"keys in another order", R"({"part":{"kind":"words","delta":1},"id":"a","items":[],"at":1.0,"note":null})"},
      {"the tag not first", R"({"id":"a","part":{"delta":1,"kind":"words"},"items":[],"at":1.0,"note":null})"},
      {"a number written as an integer", R"({"id":"a","part":{"kind":"words","delta":1},"items":[],"at":1,"note":null})"},
      {"a number written longer", R"({"id":"a","part":{"kind":"words","delta":1},"items":[],"at":1.50,"note":null})"},
      {"an exponent the writer does not use", R"({"id":"a","part":{"kind":"words","delta":1},"items":[],"at":1e0,"note":null})"},
      {"an integer with a sign the writer drops", R"({"id":"a","part":{"kind":"words","delta":-0},"items":[],"at":1.0,"note":null})"},
      {"an escape the writer does not use", R"({"id":"\u00e9","part":{"kind":"words","delta":1},"items":[],"at":1.0,"note":null})"},
      {"an escaped slash", R"({"id":"\/","part":{"kind":"words","delta":1},"items":[],"at":1.0,"note":null})"},
      {"an upper-case escape", R"({"id":"\u001F","part":{"kind":"words","delta":1},"items":[],"at":1.0,"note":null})"},
      {"a control character's long escape", R"({"id":"\u000a","part":{"kind":"words","delta":1},"items":[],"at":1.0,"note":null})"},
      {"an unknown key", R"({"id":"a","part":{"kind":"words","delta":1},"items":[],"at":1.0,"note":null,"x":1})"},
      {"a default left out", R"({"id":"a","part":{"kind":"words","delta":1},"at":1.0,"note":null})"},
      {"a null written absent", R"({"id":"a","part":{"kind":"words","delta":1},"items":[],"at":1.0})"},
      {"an absent one written null", R"({"id":"a","part":{"kind":"words","delta":1},"items":[],"at":1.0,"note":null,"count":null})"},
      {"an empty list written", R"({"id":"a","part":{"kind":"words","list":[],"delta":1},"items":[],"at":1.0,"note":null})"},
      {"a false flag written", R"({"id":"a","part":{"kind":"words","loud":false,"delta":1},"items":[],"at":1.0,"note":null})"},
      {"a nested absent written null",
       R"({"id":"a","part":{"kind":"words","delta":1},"items":[{"zeta":"z","alpha":null,"small":0}],"at":1.0,"note":null})"},
      {"a nested default left out", R"({"id":"a","part":{"kind":"words","delta":1},"items":[{"zeta":"z"}],"at":1.0,"note":null})"},
      {"white space", R"({"id": "a","part":{"kind":"words","delta":1},"items":[],"at":1.0,"note":null})"},
      {"the array form", R"(["a",{"kind":"words","delta":1},[],1.0,null])"},
  };
  for (const auto& c : cases) {
    // Each reads as a Doc, whose text is another.
    const auto read = rec::try_from_text<Doc>(c.text);
    ASSERT_TRUE(read.has_value()) << c.why;
    ASSERT_NE(rec::to_text(*read), c.text) << c.why;
    std::string out = "kept";
    EXPECT_FALSE(rec::append_sorted_copy<Doc>(out, c.text)) << c.why;
    EXPECT_EQ(out, "kept") << c.why;
  }
  // And texts that do not read at all.
  for (const std::string& text : {
           std::string(R"({"id":"a","part":{"kind":"words","delta":1},"items":[],"at":1.0)"),
           std::string(R"({"id":"a","part":{"kind":"poem","delta":1},"items":[],"at":1.0,"note":null})"),
           std::string(R"({"id":"a","part":{"kind":"words"},"items":[],"at":1.0,"note":null})"),
           std::string(R"({"id":1,"part":{"kind":"words","delta":1},"items":[],"at":1.0,"note":null})"),
           std::string(R"({"id":"a","part":{"kind":"words","delta":1},"items":[{"zeta":"z","small":256}],"at":1.0,"note":null})"),
           std::string(R"({"id":"a","part":{"kind":"words","delta":1},"items":[],"at":inf,"note":null})"),
           std::string("{\"id\":\"\xff\",\"part\":{\"kind\":\"words\",\"delta\":1},\"items\":[],\"at\":1.0,\"note\":null}"),
           std::string("{\"id\":\"\x01\",\"part\":{\"kind\":\"words\",\"delta\":1},\"items\":[],\"at\":1.0,\"note\":null}"),
           std::string(R"({"id":"a","part":{"kind":"words","delta":1},"items":[],"at":1.0,"note":null}x)"),
           std::string(R"({"id":"a)"),
           std::string(R"({"id":"a","id":"b","part":{"kind":"words","delta":1},"items":[],"at":1.0,"note":null})"),
           std::string(""),
       }) {
    ASSERT_FALSE(rec::try_from_text<Doc>(text).has_value()) << text;
    std::string out = "kept";
    EXPECT_FALSE(rec::append_sorted_copy<Doc>(out, text)) << text;
    EXPECT_EQ(out, "kept") << text;
  }
  // A Json value has no copy, even as the writer wrote it.
  Doc shaped;
  shaped.part.value = CopyShape{Json{{"a", 2}, {"b", 1}}};
  std::string out;
  EXPECT_FALSE(rec::append_sorted_copy<Doc>(out, rec::to_text(shaped)));
  EXPECT_TRUE(out.empty());
}

// A number is copied exactly when it is the writer's text of the double it
// reads as: timestamps of every length, whole numbers around the point
// where the writer turns to the exponent form, the digits a double no
// longer holds, and the shapes no writer of this kind leaves.
TEST(RecordCopy, CopiesANumberExactlyWhenTheWriterWritesItSo) {
  std::vector<std::string> texts = {
      "1734300000.123456", "1734300000.1234567", "1734300000.12345678", "1734300000.5", "-1734300000.25",
      "1734300000.0", "1734300000", "1734300000.10", "1.0", "-1.0", "0.0", "-0.0", "0.5", "0.0001", "0.001",
      "1000.0", "10000.0", "100000.0", "1200000.0", "12000000.0", "1e+20", "1e20", "100000000000000000000.0",
      "123456789012345.0", "1234567890123456.0", "12345678901234567.0", "999999999999999.9", "99999999999999.99",
      "0.30000000000000004", "0.1", "1.5e-07", "01.5", "1.", ".5", "+1.5", "1.5x", "-", "", "1.7976931348623157e+308",
      "9007199254740993.0", "4.35", "2.675", "123456.7890123",
  };
  // And every whole number of one to sixteen digits with trailing zeros,
  // and every timestamp-like number of 10 to 17 digits.
  for (std::size_t digits = 1; digits <= 16; ++digits) {
    for (std::size_t zeros = 0; zeros < digits; ++zeros)
      texts.push_back(std::string(digits - zeros, '7') + std::string(zeros, '0') + ".0");
  }
  for (std::size_t fraction = 1; fraction <= 7; ++fraction)
    texts.push_back("1765971234." + std::string(fraction - 1, '3') + "7");
  // Texts of 16 and 17 digits, told from their digits and the double they
  // read as: the writer's text of timestamps a tenth of a microsecond
  // apart and of other sizes, and beside each the texts one unit of the
  // last digit away and one digit shorter or longer, of which some read as
  // the same double (the writer's is the nearest, or a shorter one) and
  // some do not. Around a power of two, whole parts of 1 followed by zeros
  // or all nines, and on the way to 2^53, where a double holds fewer digits.
  std::vector<double> near = {1000000000.0000001, 9999999999.999999, 1073741824.0000002, 1073741823.9999999,
                              2147483648.0000005, 123456.78901234567, 1.2345678901234567, 98765432.101234567,
                              4503599627370495.5, 4503599627370497.0, 9007199254740991.0, 2251799813685247.8};
  for (int step = 0; step < 400; ++step) {
    near.push_back(1765971234.0 + step * 0.0000001);
    near.push_back(1765971234.0 + step * 0.0123457);
    near.push_back(-(1600000000.0 + step * 0.0000013));
  }
  for (const double d : near) {
    const std::string written = rec::format_double(d);
    texts.push_back(written);
    const std::size_t last = written.size() - 1;
    for (const int delta : {-1, 1}) {
      std::string other = written;
      const int digit = other[last] - '0' + delta;
      if (digit < 0 || digit > 9) continue;
      other[last] = static_cast<char>('0' + digit);
      texts.push_back(other);
    }
    texts.push_back(written.substr(0, last));
    texts.push_back(written + "1");
  }
  for (const auto& text : texts) {
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    const bool written = !text.empty() && end == text.c_str() + text.size() && std::isfinite(d) &&
                         text == rec::format_double(d);
    std::string out = "<";
    EXPECT_EQ(rec::append_sorted_copy<double>(out, text), written) << text;
    EXPECT_EQ(out, written ? "<" + text : "<") << text;
  }
}

// Strings are checked several bytes at a time: each piece that needs a
// look (an escape, a character of several bytes), and brackets and braces
// inside a string, is met at every place in a run of plain bytes, in a
// top-level string and in strings nested in a union and a list.
TEST(RecordCopy, FindsEveryPieceAtEveryPlaceInAString) {
  const char* pieces[] = {"\"", "\\", "\n", "\x01", "\x1f", "\u00e9", "\xe2\x80\x94", "\xf0\x9f\x98\x80",
                          "{", "}", "[", "]", "{\"a\":[1]}", "\\\"", "\x7f", ","};
  for (const char* piece : pieces) {
    for (std::size_t before = 0; before < 18; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9}}) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, 'b');
        Doc d = words_doc();
        d.id = text;
        d.part.value = Words{{text, "x" + text}, false, 7};
        d.items = {{text, std::nullopt, 3}};
        const std::string written = rec::to_text(d);
        std::string out;
        ASSERT_TRUE(rec::append_sorted_copy<Doc>(out, written)) << written;
        EXPECT_EQ(out, written_back(written)) << written;
      }
    }
  }
  // What the writer never writes in a string, met anywhere in one, sends
  // the text the long way.
  const std::string not_written[] = {"\x01", "\n", "\xff", "\xc3", "\xe2\x80", "\\/", "\\u00e9", "\\u000a", "\\U0001"};
  for (const auto& piece : not_written) {
    for (std::size_t before = 0; before < 18; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{8}}) {
        const std::string id = std::string(before, 'a') + piece + std::string(after, 'b');
        const std::string text = "{\"id\":\"" + id + R"(","part":{"kind":"words","delta":1},"items":[],"at":1.0,"note":null})";
        std::string out = "kept";
        EXPECT_FALSE(rec::append_sorted_copy<Doc>(out, text)) << text;
        EXPECT_EQ(out, "kept") << text;
      }
    }
  }
}

TEST(RecordCopy, TurnsDownTheAlternativesItIsToldTo) {
  const std::string text = rec::to_text(words_doc());
  const auto no_words = [](const void* spec, std::size_t alternative) {
    return spec != &Part::record_spec() || alternative != 0;
  };
  std::string out;
  EXPECT_FALSE(rec::append_sorted_copy<Doc>(out, text, no_words));
  EXPECT_TRUE(out.empty());
  const auto no_shapes = [](const void* spec, std::size_t alternative) {
    return spec != &Part::record_spec() || alternative != 1;
  };
  EXPECT_TRUE(rec::append_sorted_copy<Doc>(out, text, no_shapes));
}

// A writer that sorts keys writes the Json's text of everything a record
// holds: values of a Json, an OrderedJson, unions and nested records.
TEST(RecordCopy, SortingWriterWritesTheJsonsText) {
  Doc d = words_doc();
  d.part.value = CopyShape{Json{{"b", {{"y", 1}, {"x", Json::array({Json::object(), Json{{"k", "v"}}})}}}, {"a", nullptr}}};
  EXPECT_EQ(rec::to_sorted_text(d), written_back(rec::to_text(d)));

  OrderedJson ordered = OrderedJson::object();
  ordered["z"] = 1;
  ordered["a"] = OrderedJson{{"y", 2}, {"b", 3}};
  rec::Writer w(-1, true);
  w.json(ordered);
  EXPECT_EQ(w.out(), R"({"a":{"b":3,"y":2},"z":1})");
}

}  // namespace
