/*
 * Rewrites a regular expression in ECMA-262 syntax into one that RE2 reads the same way, without
 * compiling it. Translator goes through the pattern once from left to right, appending to its
 * output and remembering whether it stands inside a character class, since escapes are written
 * differently there. Escapes go to escape(), which resolves property names through the tables and
 * hands sets to put(). Constructs it does not know are copied as written, leaving the verdict to
 * RE2. The one error raised here is for a negated set inside a class.
 */
#include "agent/ecma_pattern.hpp"

#include <cctype>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace tavrin_agent::schema {

namespace {

// Members of a character class, ready to stand between brackets. A set
// RE2 can only write as a negated bracket has `negated` set: it cannot
// join other members inside a class.
struct Members {
  // Holds no brackets of its own, so the same text serves inside an open class and, once wrapped,
  // outside.
  std::string items;
  bool negated = false;
};

// ECMA-262's \d, \w and \s (WhiteSpace and LineTerminator), and their
// complements as plain ranges so that they also work inside a class. RE2's
// own \s lacks the vertical tab and every non-ASCII space.
constexpr std::string_view kDigit = "0-9";
// The gap is exactly 0x30 to 0x39, the ten digits.
constexpr std::string_view kNotDigit = R"(\x00-\x2F\x3A-\x{10FFFF})";
constexpr std::string_view kWord = "0-9A-Z_a-z";
// The ranges step around the word characters: 0x3A-0x40 lies between "9" and "A", 0x5B-0x5E
// between "Z" and "_", 0x60 between "_" and "a".
constexpr std::string_view kNotWord = R"(\x00-\x2F\x3A-\x40\x5B-\x5E\x60\x7B-\x{10FFFF})";
// kNotSpace is the exact complement of this list, so a change to one needs the matching change in
// the other.
constexpr std::string_view kSpace =
    R"(\x09-\x0D\x20\xA0\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF})";
// Each range ends just before a space and resumes just after it: \x21-\x9F stops ahead of 0xA0,
// and \xA1 picks up behind it.
constexpr std::string_view kNotSpace =
    R"(\x00-\x08\x0E-\x1F\x21-\x9F\xA1-\x{167F}\x{1681}-\x{1FFF}\x{200B}-\x{2027}\x{202A}-\x{202E})"
    R"(\x{2030}-\x{205E}\x{2060}-\x{2FFF}\x{3001}-\x{FEFE}\x{FF00}-\x{10FFFF})";
// Outside a class, "." is anything but a line terminator.
constexpr std::string_view kDot = R"([^\n\r\x{2028}\x{2029}])";
// Every code point, for the empty class and its negation.
constexpr std::string_view kEverything = R"(\x00-\x{10FFFF})";
// The assigned categories but "C": RE2's \p{C} leaves out the unassigned
// code points, which ECMA-262's Other includes.
constexpr std::string_view kAssignedButOther = R"(\p{L}\p{M}\p{N}\p{P}\p{S}\p{Z})";

// One row of a lookup table. Several names may lead to the same target, as "Copt" and "Qaac" do,
// but a name should occur once, because lookups stop at the first match.
struct Alias {
  std::string_view name;
  std::string_view to;
};

// General_Category values by their long names and aliases.
constexpr Alias kCategories[] = {
    {"Other", "C"},
    {"Control", "Cc"},
    {"cntrl", "Cc"},
    {"Format", "Cf"},
    {"Unassigned", "Cn"},
    {"Private_Use", "Co"},
    {"Surrogate", "Cs"},
    {"Letter", "L"},
    {"Cased_Letter", "LC"},
    {"Lowercase_Letter", "Ll"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Titlecase_Letter", "Lt"},
    {"Uppercase_Letter", "Lu"},
    {"Mark", "M"},
    {"Combining_Mark", "M"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Nonspacing_Mark", "Mn"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Close_Punctuation", "Pe"},
    {"Final_Punctuation", "Pf"},
    {"Initial_Punctuation", "Pi"},
    {"Other_Punctuation", "Po"},
    {"Open_Punctuation", "Ps"},
    {"Symbol", "S"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Math_Symbol", "Sm"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"},
    {"Space_Separator", "Zs"},
};

// Lets category() accept a short code as it stands. A code found in neither table is treated as
// unknown.
constexpr std::string_view kCategoryShort[] = {"C",  "Cc", "Cf", "Cn", "Co", "Cs", "L",  "LC", "Ll", "Lm", "Lo", "Lt",
                                               "Lu", "M",  "Mc", "Me", "Mn", "N",  "Nd", "Nl", "No", "P",  "Pc", "Pd",
                                               "Pe", "Pf", "Pi", "Po", "Ps", "S",  "Sc", "Sk", "Sm", "So", "Z",  "Zl",
                                               "Zp", "Zs"};

// Script values by their four-letter codes; RE2 knows scripts by their
// long names only.
constexpr Alias kScripts[] = {
    {"Adlm", "Adlam"},
    {"Aghb", "Caucasian_Albanian"},
    {"Arab", "Arabic"},
    {"Armi", "Imperial_Aramaic"},
    {"Armn", "Armenian"},
    {"Avst", "Avestan"},
    {"Bali", "Balinese"},
    {"Bamu", "Bamum"},
    {"Bass", "Bassa_Vah"},
    {"Batk", "Batak"},
    {"Beng", "Bengali"},
    {"Bhks", "Bhaiksuki"},
    {"Bopo", "Bopomofo"},
    {"Brah", "Brahmi"},
    {"Brai", "Braille"},
    {"Bugi", "Buginese"},
    {"Buhd", "Buhid"},
    {"Cakm", "Chakma"},
    {"Cans", "Canadian_Aboriginal"},
    {"Cari", "Carian"},
    {"Cher", "Cherokee"},
    {"Chrs", "Chorasmian"},
    {"Copt", "Coptic"},
    {"Qaac", "Coptic"},
    {"Cpmn", "Cypro_Minoan"},
    {"Cprt", "Cypriot"},
    {"Cyrl", "Cyrillic"},
    {"Deva", "Devanagari"},
    {"Diak", "Dives_Akuru"},
    {"Dogr", "Dogra"},
    {"Dsrt", "Deseret"},
    {"Dupl", "Duployan"},
    {"Egyp", "Egyptian_Hieroglyphs"},
    {"Elba", "Elbasan"},
    {"Elym", "Elymaic"},
    {"Ethi", "Ethiopic"},
    {"Geor", "Georgian"},
    {"Glag", "Glagolitic"},
    {"Gong", "Gunjala_Gondi"},
    {"Gonm", "Masaram_Gondi"},
    {"Goth", "Gothic"},
    {"Gran", "Grantha"},
    {"Grek", "Greek"},
    {"Gujr", "Gujarati"},
    {"Guru", "Gurmukhi"},
    {"Hang", "Hangul"},
    {"Hani", "Han"},
    {"Hano", "Hanunoo"},
    {"Hatr", "Hatran"},
    {"Hebr", "Hebrew"},
    {"Hira", "Hiragana"},
    {"Hluw", "Anatolian_Hieroglyphs"},
    {"Hmng", "Pahawh_Hmong"},
    {"Hmnp", "Nyiakeng_Puachue_Hmong"},
    {"Hung", "Old_Hungarian"},
    {"Ital", "Old_Italic"},
    {"Java", "Javanese"},
    {"Kali", "Kayah_Li"},
    {"Kana", "Katakana"},
    {"Khar", "Kharoshthi"},
    {"Khmr", "Khmer"},
    {"Khoj", "Khojki"},
    {"Kits", "Khitan_Small_Script"},
    {"Knda", "Kannada"},
    {"Kthi", "Kaithi"},
    {"Lana", "Tai_Tham"},
    {"Laoo", "Lao"},
    {"Latn", "Latin"},
    {"Lepc", "Lepcha"},
    {"Limb", "Limbu"},
    {"Lina", "Linear_A"},
    {"Linb", "Linear_B"},
    {"Lyci", "Lycian"},
    {"Lydi", "Lydian"},
    {"Mahj", "Mahajani"},
    {"Maka", "Makasar"},
    {"Mand", "Mandaic"},
    {"Mani", "Manichaean"},
    {"Marc", "Marchen"},
    {"Medf", "Medefaidrin"},
    {"Mend", "Mende_Kikakui"},
    {"Merc", "Meroitic_Cursive"},
    {"Mero", "Meroitic_Hieroglyphs"},
    {"Mlym", "Malayalam"},
    {"Mong", "Mongolian"},
    {"Mroo", "Mro"},
    {"Mtei", "Meetei_Mayek"},
    {"Mult", "Multani"},
    {"Mymr", "Myanmar"},
    {"Nand", "Nandinagari"},
    {"Narb", "Old_North_Arabian"},
    {"Nbat", "Nabataean"},
    {"Nkoo", "Nko"},
    {"Nshu", "Nushu"},
    {"Ogam", "Ogham"},
    {"Olck", "Ol_Chiki"},
    {"Orkh", "Old_Turkic"},
    {"Orya", "Oriya"},
    {"Osge", "Osage"},
    {"Osma", "Osmanya"},
    {"Ougr", "Old_Uyghur"},
    {"Palm", "Palmyrene"},
    {"Pauc", "Pau_Cin_Hau"},
    {"Perm", "Old_Permic"},
    {"Phag", "Phags_Pa"},
    {"Phli", "Inscriptional_Pahlavi"},
    {"Phlp", "Psalter_Pahlavi"},
    {"Phnx", "Phoenician"},
    {"Plrd", "Miao"},
    {"Prti", "Inscriptional_Parthian"},
    {"Rjng", "Rejang"},
    {"Rohg", "Hanifi_Rohingya"},
    {"Runr", "Runic"},
    {"Samr", "Samaritan"},
    {"Sarb", "Old_South_Arabian"},
    {"Saur", "Saurashtra"},
    {"Sgnw", "SignWriting"},
    {"Shaw", "Shavian"},
    {"Shrd", "Sharada"},
    {"Sidd", "Siddham"},
    {"Sind", "Khudawadi"},
    {"Sinh", "Sinhala"},
    {"Sogd", "Sogdian"},
    {"Sogo", "Old_Sogdian"},
    {"Sora", "Sora_Sompeng"},
    {"Soyo", "Soyombo"},
    {"Sund", "Sundanese"},
    {"Sylo", "Syloti_Nagri"},
    {"Syrc", "Syriac"},
    {"Tagb", "Tagbanwa"},
    {"Takr", "Takri"},
    {"Tale", "Tai_Le"},
    {"Talu", "New_Tai_Lue"},
    {"Taml", "Tamil"},
    {"Tang", "Tangut"},
    {"Tavt", "Tai_Viet"},
    {"Telu", "Telugu"},
    {"Tfng", "Tifinagh"},
    {"Tglg", "Tagalog"},
    {"Thaa", "Thaana"},
    {"Tibt", "Tibetan"},
    {"Tirh", "Tirhuta"},
    {"Tnsa", "Tangsa"},
    {"Ugar", "Ugaritic"},
    {"Vaii", "Vai"},
    {"Vith", "Vithkuqi"},
    {"Wara", "Warang_Citi"},
    {"Wcho", "Wancho"},
    {"Xpeo", "Old_Persian"},
    {"Xsux", "Cuneiform"},
    {"Yezi", "Yezidi"},
    {"Yiii", "Yi"},
    {"Zanb", "Zanabazar_Square"},
    {"Zinh", "Inherited"},
    {"Qaai", "Inherited"},
    {"Zyyy", "Common"},
    {"Nagm", "Nag_Mundari"},
};

// Matching is exact, including case: "Lu" and "Uppercase_Letter" both give "Lu", while "lu" gives
// none. The result points into the static tables, so it does not depend on the pattern's lifetime.
std::optional<std::string_view> category(std::string_view name) {
  for (auto s : kCategoryShort)
    if (s == name) return s;
  for (const auto& a : kCategories)
    if (a.name == name) return a.to;
  return std::nullopt;
}

std::string_view script(std::string_view name) {
  for (const auto& a : kScripts)
    if (a.name == name) return a.to;
  return name;  // a long name, or one RE2 will refuse
}

// Three categories need to be spelled out for RE2. "C" and "Cn" are expressed by what they
// exclude, so they start out negated; "LC" is the union of three letter categories.
Members property_members(std::string_view short_category, bool negated) {
  Members m;
  if (short_category == "C") {
    m = {std::string(kAssignedButOther), true};
  } else if (short_category == "Cn") {
    m = {std::string(kAssignedButOther) + R"(\p{C})", true};
  } else if (short_category == "LC") {
    m = {R"(\p{Lu}\p{Ll}\p{Lt})", false};
  } else {
    // Here the sign sits in the escape itself, as in \P{Lu}, so even the complement can join other
    // members of a class.
    return {fmt::format("\\{}{{{}}}", negated ? 'P' : 'p', short_category), false};
  }
  // Flipping can also remove a negation: \P{C} becomes a plain list that is allowed inside a
  // class, while \p{C} is not.
  if (negated) m.negated = !m.negated;
  return m;
}

// The members of the property escape body `name` (between the braces), or
// none when it names no General_Category or Script: it is then left for
// RE2 to judge.
std::optional<Members> property(std::string_view body, bool negated) {
  const auto eq = body.find('=');
  if (eq == std::string_view::npos) {
    // A name without "=" is looked up as a category only, so a bare script name such as "Latin"
    // gives none and reaches RE2 as written.
    if (auto c = category(body)) return property_members(*c, negated);
    return std::nullopt;
  }
  const auto key = body.substr(0, eq);
  const auto value = body.substr(eq + 1);
  if (key == "General_Category" || key == "gc") {
    if (auto c = category(value)) return property_members(*c, negated);
    return std::nullopt;
  }
  // The script name is not checked here: sc=Cyrl becomes \p{Cyrillic}, and an unlisted name is
  // passed on for RE2 to accept or refuse.
  if (key == "Script" || key == "sc")
    return Members{fmt::format("\\{}{{{}}}", negated ? 'P' : 'p', script(value)), false};
  return std::nullopt;
}

// Four hex digits at `at`, or none.
std::optional<std::uint32_t> hex4(std::string_view p, std::size_t at) {
  // Checking the length first keeps the loop in bounds when the pattern ends early.
  if (at + 4 > p.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int d = tavrin_platform::text::hex_digit(static_cast<unsigned char>(p[i]));
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// Good for one run: the cursor is not reset and the output is moved out at the end. It keeps a
// view of the pattern, which must stay alive until run() returns.
class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  Result<std::string, std::string> run() {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      // Tested before the class state, so an escaped bracket such as \] cannot close a class by
      // mistake.
      if (c == '\\') {
        if (auto e = escape()) return Err(std::move(*e));
      } else if (in_class_) {
        if (c == ']') in_class_ = false;
        // A bare "[" is an ordinary member in ECMA-262, but RE2 would take a sequence like
        // "[:alpha:]" inside a class as a POSIX set.
        out_ += c == '[' ? std::string_view("\\[") : std::string_view(&p_[i_], 1);
        ++i_;
      } else if (c == '[') {
        open_class();
      } else if (c == '.') {
        out_ += kDot;
        ++i_;
      } else if (p_.substr(i_, 3) == "(?<" && i_ + 3 < p_.size() && p_[i_ + 3] != '=' && p_[i_ + 3] != '!') {
        // "(?<year>" becomes "(?P<year>". The lookbehind openers "(?<=" and "(?<!" are excluded by
        // the condition and copied unchanged; RE2 has no lookbehind and refuses them.
        out_ += "(?P<";  // a named group
        i_ += 3;
      } else {
        // Copying byte by byte keeps UTF-8 text intact, because no byte of a multi-byte character
        // equals one of the ASCII characters tested above.
        out_ += c;
        ++i_;
      }
    }
    return std::move(out_);
  }

 private:
  void open_class() {
    // "[]" matches nothing and "[^]" anything; RE2 would read the "]" as a
    // member instead.
    if (p_.substr(i_, 2) == "[]") {
      // Excluding every code point leaves a class that cannot match. Both brackets are consumed
      // here, so the class state stays off.
      out_ += fmt::format("[^{}]", kEverything);
      i_ += 2;
      return;
    }
    if (p_.substr(i_, 3) == "[^]") {
      out_ += fmt::format("[{}]", kEverything);
      i_ += 3;
      return;
    }
    // The empty forms were handled above, so a "]" met after this point really closes the class.
    const bool negated = p_.substr(i_, 2) == "[^";
    out_ += negated ? "[^" : "[";
    i_ += negated ? 2 : 1;
    in_class_ = true;
  }

  // Writes a set where it stands; nullopt when it cannot stand there.
  std::optional<std::string> put(const Members& m, std::string_view written) {
    // Outside a class the set needs its own brackets: \d becomes [0-9]. Inside, the members join
    // the open class: [\d_] becomes [0-9_]. A negated set cannot be merged that way, so [\p{Cn}x]
    // is an error, quoting `written` as the user spelled it.
    if (!in_class_) {
      out_ += fmt::format("[{}{}]", m.negated ? "^" : "", m.items);
    } else if (m.negated) {
      return fmt::format("{} inside a class has no RE2 equivalent", written);
    } else {
      out_ += m.items;
    }
    return std::nullopt;
  }

  void code_point(std::uint32_t cp) { out_ += fmt::format("\\x{{{:X}}}", cp); }

  // The escape at i_; an error text when it has no RE2 form.
  std::optional<std::string> escape() {
    if (i_ + 1 >= p_.size()) {
      // A lone backslash at the end is passed on, leaving the refusal to RE2.
      out_ += '\\';
      ++i_;
      return std::nullopt;
    }
    const char e = p_[i_ + 1];
    const std::size_t start = i_;
    // The cursor now stands after the escape letter, while `start` remembers the backslash for
    // error texts and for copying the escape unchanged. Cases that break out of the switch leave
    // the cursor here.
    i_ += 2;
    switch (e) {
      case 'd': return put({std::string(kDigit)}, "\\d");
      case 'D': return put({std::string(kNotDigit)}, "\\D");
      case 'w': return put({std::string(kWord)}, "\\w");
      case 'W': return put({std::string(kNotWord)}, "\\W");
      case 's': return put({std::string(kSpace)}, "\\s");
      case 'S': return put({std::string(kNotSpace)}, "\\S");
      case 'p':
      case 'P': {
        // Without a closing brace or a known name, the escape falls through to the copy at the
        // end.
        if (i_ < p_.size() && p_[i_] == '{') {
          const auto close = p_.find('}', i_);
          if (close != std::string_view::npos) {
            const auto body = p_.substr(i_ + 1, close - i_ - 1);
            if (auto m = property(body, e == 'P')) {
              i_ = close + 1;
              return put(*m, p_.substr(start, i_ - start));
            }
          }
        }
        break;
      }
      case 'u': {
        if (i_ < p_.size() && p_[i_] == '{') {
          const auto close = p_.find('}', i_);
          std::uint32_t cp = 0;
          // Accepts one to six hex digits, so the value fits 24 bits and cannot overflow before
          // the range check against 0x10FFFF.
          bool good = close != std::string_view::npos && close > i_ + 1 && close - i_ - 1 <= 6;
          for (std::size_t k = i_ + 1; good && k < close; ++k) {
            const int d = tavrin_platform::text::hex_digit(static_cast<unsigned char>(p_[k]));
            good = d >= 0;
            cp = cp * 16 + static_cast<std::uint32_t>(d < 0 ? 0 : d);
          }
          if (good && cp <= 0x10FFFF) {
            i_ = close + 1;
            code_point(cp);
            return std::nullopt;
          }
          // Leaves the switch, so a malformed brace form is copied, not read as four plain digits.
          break;
        }
        if (auto unit = hex4(p_, i_)) {
          i_ += 4;
          // A surrogate pair spelled as two escapes is one code point.
          if (*unit >= 0xD800 && *unit <= 0xDBFF && p_.substr(i_, 2) == "\\u") {
            if (auto low = hex4(p_, i_ + 2); low && *low >= 0xDC00 && *low <= 0xDFFF) {
              i_ += 6;
              code_point(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
              return std::nullopt;
            }
          }
          code_point(*unit);
          return std::nullopt;
        }
        break;
      }
      case 'c': {
        if (i_ < p_.size() && std::isalpha(static_cast<unsigned char>(p_[i_]))) {
          // The remainder drops the letter's case: "J" is 74 and "j" is 106, and both leave 10,
          // the line feed.
          code_point(static_cast<unsigned char>(p_[i_]) % 32);
          ++i_;
          return std::nullopt;
        }
        break;
      }
      case '0': {
        // A digit after the zero means this is not the plain NUL escape, so the sequence is copied
        // as written.
        if (i_ >= p_.size() || !std::isdigit(static_cast<unsigned char>(p_[i_]))) {
          code_point(0);
          return std::nullopt;
        }
        break;
      }
      case 'b': {
        if (in_class_) {  // a backspace inside a class, a word boundary outside
          code_point(8);
          return std::nullopt;
        }
        break;
      }
      // Escapes such as \. and \n mean the same to RE2 and need no change. Back-references like \1
      // also come through here, and RE2 refuses them.
      default: break;
    }
    // As written, with a multi-byte character after the backslash whole.
    std::size_t end = start + 2;
    while (end < p_.size() && (static_cast<unsigned char>(p_[end]) & 0xC0) == 0x80) ++end;
    // Copies just the backslash and the character after it; run() handles what follows. In
    // \p{Latin} this writes \p, then {Latin} is copied byte by byte, so the whole comes out
    // unchanged.
    out_.append(p_.substr(start, end - start));
    i_ = end;
    return std::nullopt;
  }

  std::string_view p_;
  // Byte offset of the next unread byte. Every branch of run() moves it forward, which is what
  // ends the loop.
  std::size_t i_ = 0;
  // Set by open_class() and cleared by an unescaped "]". A class still open at the end of the
  // pattern is not reported here; its output lacks the bracket as well.
  bool in_class_ = false;
  std::string out_;
};

}  // namespace

// Each call uses a fresh Translator, so calls do not affect one another, and the returned string
// owns its text. For example, ^\d+\.\d{2}$ becomes ^[0-9]+\.[0-9]{2}$. Success means the rewriting
// worked, not that RE2 will accept the result.
Result<std::string, std::string> ecma_to_re2(std::string_view pattern) { return Translator(pattern).run(); }

}  // namespace tavrin_agent::schema
