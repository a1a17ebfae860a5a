#include <re2/re2.h>

#include <random>

#include <gtest/gtest.h>

#include "cli/memory/redact.hpp"
#include "platform/unicode.hpp"

namespace {

using tavrin::memory::may_hold_secret;
using tavrin::memory::scrub;

std::string m(int n) { return "\u00abredacted " + std::to_string(n) + " chars\u00bb"; }

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(MemoryScrub, ShapesAndAssignments) {
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
      "-----END RSA PRIVATE KEY-----";
  const std::vector<Case> cases = {
      {"clean text", "tokens are fine, and so is my password", "tokens are fine, and so is my password"},
      {"password colon space", "password: abcdefg", "password: " + m(7)},
      {"five chars stay", "password: abcde", "password: abcde"},
      {"quoted value keeps quotes", "token=\"abcdefgh\"", "token=\"" + m(8) + "\""},
      {"value stops at space", "secret=abc def", "secret=abc def"},
      {"value stops at comma", "pwd=abcdefgh,next", "pwd=" + m(8) + ",next"},
      {"joined by underscore", "db_password=hunter22", "db_password=hunter22"},
      {"joined by hyphen", "db-password=hunter22", "db-password=" + m(8)},
      {"two-word names", "API_KEY = 'zyxwvuts' Access-Token:qwertyui", "API_KEY = '" + m(8) + "' Access-Token:" + m(8)},
      {"secret key", "secret_key=abcdefgh", "secret_key=" + m(8)},
      {"counts characters", "pwd=\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "pwd=" + m(6)},
      {"wide space separator", "password:\u3000abcdefg", "password:\u3000" + m(7)},
      {"value stops at no-break space", "secret=abcdefgh\u00a0rest", "secret=" + m(8) + "\u00a0rest"},
      {"letter before name", "\u00e9token=abcdefgh", "\u00e9token=abcdefgh"},
      {"pem block", "key:\n" + pem + "\nafter", "key:\n" + m(static_cast<int>(tavrin_platform::unicode::count_chars(pem))) + "\nafter"},
      {"pem without end", "-----BEGIN PRIVATE KEY-----\nabc", "-----BEGIN PRIVATE KEY-----\nabc"},
      {"provider key", "use sk-abcdefghijklmnop1 now", "use " + m(20) + " now"},
      {"provider key too short", "sk-abcdefghijklmno", "sk-abcdefghijklmno"},
      {"provider key inside a word", "xsk-abcdefghijklmnopqr", "xsk-abcdefghijklmnopqr"},
      {"provider key after a non-ASCII letter", "\u00e9sk-abcdefghijklmnopqr", "\u00e9sk-abcdefghijklmnopqr"},
      {"provider key after a dash", "\u2014sk-abcdefghijklmnopqr", "\u2014" + m(21)},
      {"provider key after a key name", "api_key: sk-abcdefghijklmnopqrst", "api_key: " + m(23)},
      {"aws key id", "id AKIAABCDEFGHIJKLMNOP.", "id " + m(20) + "."},
      {"aws key id too long", "AKIAABCDEFGHIJKLMNOPQ", "AKIAABCDEFGHIJKLMNOPQ"},
      {"aws key id before a letter", "AKIAABCDEFGHIJKLMNOP\u00e9", "AKIAABCDEFGHIJKLMNOP\u00e9"},
      {"github token", "ghp_abcdefghijklmnopqrst", m(24)},
      {"github refresh token", "(ghr_ABCDEFGHIJKLMNOPQRST1)", "(" + m(25) + ")"},
      {"not a github type", "ghx_abcdefghijklmnopqrst", "ghx_abcdefghijklmnopqrst"},
      {"slack token", "xoxb-1234567890", m(15)},
      {"slack token short", "xoxb-123456789", "xoxb-123456789"},
      {"bearer", "Authorization: Bearer abcdefghijklmnop1234", "Authorization: " + m(27)},
      {"bearer after no-break space", "BEARER\u00a0abcdefghijklmnop", m(23)},
      {"bearer short", "bearer abc", "bearer abc"},
      {"jwt", "t=eyJhbGciOiJIUzI1.eyJzdWIiOiIx.SflKxwRJSMeK", "t=" + m(42)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrub(c.in), c.out) << c.name;
    EXPECT_EQ(scrub(c.out), c.out) << c.name << " (again)";
  }
}

// Each shape alone and at every place among spaces, which end no shape
// early and start none: read sixteen bytes at a time and in the last bytes,
// each is redacted where it stands, as alone.
TEST(MemoryScrub, EveryShapeAtEveryPlace) {
  const std::vector<std::string> secrets = {
      "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----",
      "sk-abcdefghijklmnop1",
      "AKIAABCDEFGHIJKLMNOP",
      "ghp_abcdefghijklmnopqrst",
      "xoxb-1234567890",
      "Bearer abcdefghijklmnop",
      "bEARER\u00a0abcdefghijklmnop",
      "eyJhbGciOiJIUzI1.eyJzdWIiOiIx.SflKxwRJSMeK",
      "token=abcdefgh",
      "password: abcdefg",
      "pwd=\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
      "to\u212Aen=abcdefgh",
      "API_KEY = 'zyxwvuts'",
  };
  for (const std::string& secret : secrets) {
    const std::string alone = scrub(secret);
    ASSERT_NE(alone, secret);
    for (std::size_t before = 0; before < 40; ++before) {
      for (std::size_t after = 0; after < 24; ++after) {
        const std::string pre(before, ' '), post(after, ' ');
        ASSERT_EQ(scrub(pre + secret + post), pre + alone + post) << before << " " << after << ": " << secret;
      }
    }
  }
}

TEST(MemoryScrub, FuzzedTextNeverCrashesAndSettles) {
  const std::vector<std::string> pieces = {
      "sk-", "AKIA", "ghp_", "xoxb-", "eyJ", "Bearer ", "bearer\u00a0", "password", "token", "api-key", "=", ":",
      " ", "\u00a0", "\u3000", "\u00e9", "a", "Z", "9", "_", "-", ".", "\"", "'", ",", ";", "\n", "\u00b7",
      "-----BEGIN RSA PRIVATE KEY-----", "-----END PRIVATE KEY-----", "\u00abredacted 3 chars\u00bb", "\u00ab",
      "ABCDEFGHIJKLMNOP", "abcdefghij", "0123456789", "\xff", "\xe2\x82"};
  std::mt19937 rng(20260315);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    const std::string once = scrub(text);
    ASSERT_EQ(scrub(once), once) << "input: " << text;
  }
}

// Where a secret's shape can start, as an expression; the quick check must
// tell every text where it matches.
const RE2& shape_starts() {
  static const RE2 re("-----BEGIN|sk-|AKIA|gh[pousr]_|xox[baprs]-|eyJ|(?i:bearer|api|secret|access|auth|token|passw|pwd)");
  return re;
}

// Each start, in either case where its letters fold, at every place of a
// text long enough to be read sixteen bytes at a time and in its last
// bytes; the starts' look-alikes, and the characters that fold onto a
// start's letter.
TEST(MemoryScrub, QuickCheckFindsEveryShapeStart) {
  struct Case {
    const char* name;
    std::string text;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"plain prose", "in your chat with the user about the parser and the project review", false},
      {"empty", "", false},
      {"pem", "-----BEGIN", true},
      {"four dashes", "----BEGIN -----begin", false},
      {"provider key", "sk-", true},
      {"provider key upper case", "SK-", false},
      {"aws", "AKIA", true},
      {"aws lower case", "akia", false},
      {"github types", "ghp_ gho_ ghu_ ghs_ ghr_", true},
      {"not a github type", "ghx_ ghp- GHP_", false},
      {"slack types", "xoxs-", true},
      {"not a slack type", "xoxc- XOXB-", false},
      {"web token", "eyJ", true},
      {"web token case", "eyj EYJ", false},
      {"bearer any case", "BeArEr", true},
      {"api", "API", true},
      {"secret", "sEcReT", true},
      {"access", "ACCESS", true},
      {"auth", "Auth", true},
      {"token", "tOKEN", true},
      {"passw", "PASSW", true},
      {"pwd", "pWd", true},
      {"near misses", "bear ap secre acces aut toke pass pw", false},
      {"a carriage return before a dash", "\r\r-\r", false},
      {"Kelvin sign in token", "to\u212Aen", true},
      {"long s in secret", "\u017Fecret", true},
      {"folding characters alone", "\u212A \u017F \u0130 \u0131", false},
      {"other letters beyond ASCII", "\u4e2d\u6587 caf\u00e9 \u00b7", false},
      {"a stray lead byte", "\xE2\xC4\xC5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RE2::PartialMatch(c.text, shape_starts()), c.holds);
    for (std::size_t pad = 0; pad < 40; ++pad) {
      for (const std::string& text : {std::string(pad, 'x') + c.text, std::string(pad, 'x') + c.text + "x",
                                      "\u00b7" + std::string(pad, ' ') + c.text + std::string(40 - pad, '.')}) {
        ASSERT_EQ(may_hold_secret(text), c.holds) << pad << ": " << text;
      }
    }
  }
}

TEST(MemoryScrub, QuickCheckTellsWhatTheExpressionTells) {
  const std::vector<std::string> pieces = {"-----BEGIN", "----", "-", "sk", "s", "k", "-", "AKIA", "AKI", "gh", "p", "_",
                                           "xox", "b", "eyJ", "ey", "J", "bearer", "BEAR", "er", "api", "ap", "i",
                                           "secret", "sec", "ret", "access", "acc", "auth", "au", "th", "token", "to",
                                           "ken", "passw", "pass", "w", "pwd", "pw", "d", "\u212A", "\u017F",
                                           "\u0130", "\u0131", "\u00b7", "\u4e2d", "\xFF", "\xE2", " ", "\r",
                                           "\n", "x", "0123456789abcdef"};
  std::mt19937 rng(20261217);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(may_hold_secret(text), RE2::PartialMatch(text, shape_starts())) << text;
  }
}

}  // namespace
