#include "cli/local_review/read_only.hpp"

#include <algorithm>
#include <array>

#include "cli/local_review/shell_parse.hpp"
#include "cli/local_review/tool_options.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::local_review {
namespace {

using tavrin_platform::text::ascii_lower;
using V = LongOption::Value;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Tools that read whatever their arguments (their options neither write
// files nor run programs); only "date", "file", "jq", "sort" and "uniq",
// whose options can, and the shell's own test and printf, whose arguments
// the shell evaluates, have rules of their own below.
constexpr std::array kPlainTools = {"basename", "cat",  "cut",  "df",   "dirname", "du",    "echo",   "false",
                                    "grep",     "head", "id",   "ls",   "pwd",     "realpath", "stat", "tail",
                                    "tr",       "true", "type", "wc",   "which",   "whoami",   "uname"};

bool plain_tool(std::string_view name) {
  return std::find(kPlainTools.begin(), kPlainTools.end(), name) != kPlainTools.end();
}

std::vector<std::string> texts(const std::vector<Word>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const Word& w : words) out.push_back(w.text);
  return out;
}

// ---- sed ----

// GNU sed's long options; "--in-place" only where editing is allowed.
constexpr std::array<LongOption, 18> sed_longs(bool edit_in_place) {
  return {{
      {"quiet", V::none, true, 'n'},           {"silent", V::none, true, 'n'},
      {"debug"},                               {"posix"},
      {"regexp-extended", V::none, true, 'E'}, {"separate", V::none, true, 's'},
      {"sandbox"},                             {"unbuffered", V::none, true, 'u'},
      {"null-data", V::none, true, 'z'},       {"zero-terminated", V::none, true, 'z'},
      {"binary", V::none, true, 'b'},          {"expression", V::required, true, 'e'},
      {"line-length", V::required, false},     {"file", V::required, false},
      {"in-place", V::optional, edit_in_place, 'i'}, {"follow-symlinks"},
      {"help"},                                {"version"},
  }};
}
constexpr auto kSedLongs = sed_longs(false);
constexpr auto kSedEditLongs = sed_longs(true);

// One delimited part of an "s" or "y" command, from just after a delimiter
// to its closing one; false when it does not close or a bracket expression
// holds the delimiter (sed implementations read that differently).
bool skip_delimited(std::string_view s, std::size_t& i, char delim, bool brackets) {
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == delim) {
      ++i;
      return true;
    }
    if (brackets && c == '[') {
      std::size_t j = i + 1;
      if (j < s.size() && s[j] == '^') ++j;
      if (j < s.size() && s[j] == ']') ++j;
      while (j < s.size() && s[j] != ']') {
        if (s[j] == delim || s[j] == '\n') return false;
        ++j;
      }
      if (j >= s.size()) return false;
      i = j + 1;
      continue;
    }
    if (c == '\n') return false;
    ++i;
  }
  return false;
}

bool skip_address(std::string_view s, std::size_t& i) {
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  auto one = [&](bool second) {
    if (i >= s.size()) return false;
    if (s[i] == '$') {
      ++i;
      return true;
    }
    if (second && (s[i] == '+' || s[i] == '~')) {
      ++i;
      return digits();
    }
    if (digits()) {
      if (i < s.size() && s[i] == '~') {
        ++i;
        return digits();
      }
      return true;
    }
    char delim = 0;
    if (s[i] == '/') {
      delim = '/';
      ++i;
    } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
      delim = s[i + 1];
      i += 2;
    } else {
      return false;
    }
    if (!skip_delimited(s, i, delim, true)) return false;
    while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
    return true;
  };
  const std::size_t start = i;
  if (!one(false)) {
    i = start;
    return true;  // no address
  }
  if (i < s.size() && s[i] == ',') {
    ++i;
    return one(true);
  }
  return true;
}

// A sed script that only edits its text stream: no command that reads or
// writes other files or runs one ("r", "R", "w", "W", "e", the "w" and "e"
// flags of "s"), and nothing this reader does not know.
bool sed_script_reads(std::string_view s) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto rest_of_line = [&] {
    while (i < s.size() && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
  };
  auto label = [&] {
    blanks();
    while (i < s.size() && s[i] != '\n' && s[i] != ';') ++i;
  };
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ';')) ++i;
    if (i >= s.size()) return true;
    if (s[i] == '#') {
      rest_of_line();
      continue;
    }
    if (!skip_address(s, i)) return false;
    blanks();
    while (i < s.size() && s[i] == '!') {
      ++i;
      blanks();
    }
    if (i >= s.size()) return false;
    const char cmd = s[i++];
    if (cmd == '{') continue;  // a block's first command follows at once
    switch (cmd) {
      case '}':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        break;
      case 'l':
      case 'q':
      case 'Q':
        blanks();
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        break;
      case ':':
      case 'b':
      case 't':
      case 'T':
        label();
        break;
      case 'a':
      case 'i':
      case 'c':
        rest_of_line();
        break;
      case 's': {
        if (i >= s.size() || s[i] == '\n' || s[i] == '\\') return false;
        const char delim = s[i++];
        if (!skip_delimited(s, i, delim, true) || !skip_delimited(s, i, delim, false)) return false;
        while (i < s.size()) {
          const char f = s[i];
          if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || (f >= '0' && f <= '9')) {
            ++i;
          } else {
            break;
          }
        }
        break;
      }
      case 'y': {
        if (i >= s.size() || s[i] == '\n' || s[i] == '\\') return false;
        const char delim = s[i++];
        if (!skip_delimited(s, i, delim, false) || !skip_delimited(s, i, delim, false)) return false;
        break;
      }
      default:
        return false;
    }
    blanks();
    if (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}' && s[i] != '#') return false;
  }
}

bool safe_sed(std::span<const std::string> args, bool edit_in_place) {
  const OptionTable table{"nErsuzb", "e", edit_in_place ? "i" : "",
                          edit_in_place ? std::span<const LongOption>(kSedEditLongs)
                                        : std::span<const LongOption>(kSedLongs),
                          true, true};
  const auto read = read_options(table, args);
  if (!read) return false;
  bool scripts = false;
  for (const auto& o : read->options) {
    if (o.name != "e") continue;
    scripts = true;
    if (!sed_script_reads(*o.value)) return false;
  }
  if (!scripts) {
    if (read->operands.empty()) return false;
    if (!sed_script_reads(read->operands.front())) return false;
  }
  return true;
}

// ---- awk ----

constexpr LongOption kAwkLongs[] = {
    {"field-separator", V::required, true, 'F'},
    {"assign", V::required, true, 'v'},
    {"posix"},
    {"traditional"},
    {"re-interval"},
    {"characters-as-bytes"},
    {"sandbox"},
    {"file", V::required, false},
    {"include", V::required, false},
    {"load", V::required, false},
    {"exec", V::required, false},
    {"source", V::required, false},
    {"pretty-print", V::optional, false},
    {"profile", V::optional, false},
    {"dump-variables", V::optional, false},
    {"debug", V::optional, false},
};

bool safe_awk(std::span<const std::string> args) {
  for (const std::string& a : args)
    if (a == "-f" || a.find('>') != std::string::npos) return false;
  const OptionTable table{"", "Fv", "", kAwkLongs, true, false};
  const auto read = read_options(table, args);
  if (!read || read->operands.empty()) return false;
  const std::string program = ascii_lower(read->operands.front());
  // Pipes to and from commands, system(), extensions and network files.
  for (std::string_view bad : {"|", "system", "@", "/inet"})
    if (program.find(bad) != std::string::npos) return false;
  return true;
}

// ---- find ----

constexpr std::array kFindWords = {
    "-H", "-L", "-P", "-E", "-X", "-s", "-x", "-d", "-depth", "-mount", "-xdev", "-follow", "-daystart",
    "-noleaf", "-ignore_readdir_race", "-noignore_readdir_race", "-warn", "-nowarn", "-O0", "-O1", "-O2",
    "-O3", "-empty", "-nouser", "-nogroup", "-readable", "-writable", "-executable", "-true", "-false",
    "-print", "-print0", "-ls", "-prune", "-quit", "-a", "-o", "-and", "-or", "-not"};
constexpr std::array kFindWithValue = {
    "-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-regex", "-iregex", "-type",
    "-xtype", "-size", "-newer", "-anewer", "-cnewer", "-mtime", "-atime", "-ctime", "-mmin", "-amin",
    "-cmin", "-used", "-perm", "-user", "-group", "-uid", "-gid", "-links", "-inum", "-samefile", "-lname",
    "-ilname", "-fstype", "-maxdepth", "-mindepth", "-regextype", "-printf", "-newermt", "-newerct",
    "-newerat", "-newermm"};

bool safe_find(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') continue;
    if (std::find(kFindWords.begin(), kFindWords.end(), a) != kFindWords.end()) continue;
    if (std::find(kFindWithValue.begin(), kFindWithValue.end(), a) != kFindWithValue.end()) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

// ---- rg ----

bool safe_rg(std::span<const std::string> args) {
  // Options that run programs on the searched files. ripgrep takes no
  // abbreviations, but refusing their prefixes costs nothing.
  constexpr std::string_view kRunning[] = {"pre", "pre-glob", "search-zip", "hostname-bin"};
  constexpr std::string_view kValueShorts = "ABCdeEfgjmMrtT";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    if (a[1] == '-') {
      const std::string_view name = std::string_view(a).substr(2, a.find('=') - 2);
      if (name.empty()) return false;
      for (std::string_view r : kRunning)
        if (r.substr(0, name.size()) == name) return false;
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (a[k] == 'z') return false;
      if (kValueShorts.find(a[k]) != std::string_view::npos) {
        if (k + 1 == a.size()) ++i;
        break;
      }
    }
  }
  return true;
}

// ---- git ----

bool safe_git_args(std::span<const std::string> args) {
  for (const std::string& a : args)
    if (a == "-c" || starts_with(a, "--config-env")) return false;
  // Global options that only change how git prints or looks up paths.
  constexpr std::string_view kGlobal[] = {"--no-pager", "-P", "--no-optional-locks", "--literal-pathspecs",
                                          "--no-replace-objects"};
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) return false;
    if (a[0] != '-') break;
    if (std::find(std::begin(kGlobal), std::end(kGlobal), a) == std::end(kGlobal)) return false;
  }
  if (i == args.size()) return false;
  const std::string& sub = args[i];
  constexpr std::string_view kSubs[] = {"log",      "diff",     "show",     "blame",     "status",
                                        "ls-tree",  "describe", "ls-files", "cat-file", "rev-parse"};
  if (sub == "branch") {
    constexpr std::string_view kBranch[] = {"branch", "-a", "-r", "-v", "-vv", "--all", "--list", "--remotes",
                                            "--verbose", "--show-current"};
    for (const std::string& a : args)
      if (std::find(std::begin(kBranch), std::end(kBranch), a) == std::end(kBranch) &&
          std::find(std::begin(kGlobal), std::end(kGlobal), a) == std::end(kGlobal))
        return false;
    return true;
  }
  if (std::find(std::begin(kSubs), std::end(kSubs), sub) == std::end(kSubs)) return false;
  // Options that write a file or run configured programs, with the unique
  // prefixes git's option parser takes for them.
  constexpr std::string_view kWriting[] = {"output", "ext-diff", "textconv", "filters", "open-files-in-pager",
                                           "paginate", "exec", "upload-pack"};
  for (std::size_t k = i + 1; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--") break;
    if (!starts_with(a, "--") || a.size() < 3) continue;
    const std::string_view name = std::string_view(a).substr(2, a.find('=') - 2);
    for (std::string_view w : kWriting)
      if (w.substr(0, name.size()) == name) return false;
  }
  return true;
}

// ---- date, file, jq, sort, uniq ----

constexpr LongOption kDateLongs[] = {
    {"date", V::required, true, 'd'},     {"reference", V::required, true, 'r'},
    {"utc", V::none, true, 'u'},          {"universal", V::none, true, 'u'},
    {"rfc-email", V::none, true, 'R'},    {"iso-8601", V::optional, true, 'I'},
    {"rfc-3339", V::required},            {"debug"},
    {"resolution"},                       {"file", V::required, true, 'f'},
    {"set", V::required, false},          {"help"},
    {"version"},
};

bool safe_date(std::span<const std::string> args) {
  const auto read = read_options({"uR", "drf", "I", kDateLongs, true, true}, args);
  if (!read) return false;
  // An operand other than "+FORMAT" sets the clock.
  for (const std::string& op : read->operands)
    if (!starts_with(op, "+")) return false;
  return true;
}

constexpr LongOption kFileLongs[] = {
    {"brief"},          {"mime"},           {"mime-type"},      {"mime-encoding"},
    {"keep-going"},     {"dereference"},    {"no-dereference"}, {"no-pad"},
    {"no-buffer"},      {"raw"},            {"special-files"},  {"print0"},
    {"extension"},      {"apple"},          {"checking-printout"}, {"debug"},
    {"help"},           {"version"},        {"exclude", V::required}, {"exclude-quiet", V::required},
    {"separator", V::required},             {"magic-file", V::required}, {"files-from", V::required},
    {"parameter", V::required},             {"compile", V::none, false}, {"preserve-date", V::none, false},
    {"no-sandbox", V::none, false},         {"uncompress", V::none, false},
    {"uncompress-noreport", V::none, false},
};

bool safe_file(std::span<const std::string> args) {
  return read_options({"bcdikLhNnrs0ESI", "efFmMP", "", kFileLongs, true, true}, args).has_value();
}

constexpr LongOption kJqLongs[] = {
    {"raw-output"},   {"join-output"},       {"compact-output"}, {"null-input"},  {"slurp"},
    {"exit-status"},  {"ascii-output"},      {"sort-keys"},      {"color-output"}, {"monochrome-output"},
    {"raw-input"},    {"tab"},               {"seq"},            {"stream"},      {"stream-errors"},
    {"args"},         {"jsonargs"},          {"raw-output0"},    {"help"},        {"version"},
    {"indent", V::required},                 {"from-file", V::required, true, 'f'},
    {"arg", V::two},  {"argjson", V::two},   {"slurpfile", V::two}, {"rawfile", V::two},
};

bool safe_jq(std::span<const std::string> args) {
  return read_options({"rjcnseaSCMRhV", "fL", "", kJqLongs, false, true}, args).has_value();
}

constexpr LongOption kSortLongs[] = {
    {"ignore-leading-blanks", V::none, true, 'b'}, {"dictionary-order", V::none, true, 'd'},
    {"ignore-case", V::none, true, 'f'},           {"general-numeric-sort", V::none, true, 'g'},
    {"ignore-nonprinting", V::none, true, 'i'},    {"month-sort", V::none, true, 'M'},
    {"human-numeric-sort", V::none, true, 'h'},    {"numeric-sort", V::none, true, 'n'},
    {"random-sort", V::none, true, 'R'},           {"reverse", V::none, true, 'r'},
    {"version-sort", V::none, true, 'V'},          {"sort", V::required},
    {"check", V::optional},                        {"merge", V::none, true, 'm'},
    {"stable", V::none, true, 's'},                {"unique", V::none, true, 'u'},
    {"zero-terminated", V::none, true, 'z'},       {"key", V::required, true, 'k'},
    {"field-separator", V::required, true, 't'},   {"buffer-size", V::required, true, 'S'},
    {"parallel", V::required},                     {"debug"},
    {"files0-from", V::required},                  {"random-source", V::required},
    {"batch-size", V::required},                   {"help"},
    {"version"},                                   {"output", V::required, false},
    {"compress-program", V::required, false},      {"temporary-directory", V::required, false},
};

bool safe_sort(std::span<const std::string> args) {
  return read_options({"bdfgiMhnRrVcCmsuz", "ktS", "", kSortLongs, true, true}, args).has_value();
}

constexpr LongOption kUniqLongs[] = {
    {"count", V::none, true, 'c'},       {"repeated", V::none, true, 'd'},    {"all-repeated", V::optional},
    {"skip-fields", V::required, true, 'f'}, {"ignore-case", V::none, true, 'i'}, {"skip-chars", V::required, true, 's'},
    {"unique", V::none, true, 'u'},      {"zero-terminated", V::none, true, 'z'}, {"check-chars", V::required, true, 'w'},
    {"group", V::optional},              {"help"},                            {"version"},
};

bool safe_uniq(std::span<const std::string> args) {
  const auto read = read_options({"cdDiuz", "fsw", "", kUniqLongs, true, true}, args);
  // A second operand is the file uniq writes.
  return read && read->operands.size() <= 1;
}

// Tools whose arguments change what they do beyond naming what to read:
// an argument a shell fills in (an expansion, a substitution, a glob that
// may match a name like "-o") could be any option.
bool option_checked(std::string_view name) {
  for (std::string_view n : {"sort", "uniq", "sed", "awk", "find", "git", "date", "file", "jq", "rg", "xargs"})
    if (n == name) return true;
  return false;
}

// The commands xargs may run: whatever arguments its input adds, they only
// read.
bool reads_with_any_args(std::string_view name) { return plain_tool(name); }

constexpr std::array kXargsFlags = {"-0", "-r", "-t", "-x", "--null", "--verbose", "--no-run-if-empty"};
constexpr std::array kXargsValued = {"-n", "-P", "-L", "-s", "-d", "-E", "-I", "--eof", "--replace",
                                     "--max-args", "--max-procs", "--max-lines", "--max-chars", "--delimiter"};

bool safe_xargs(const std::vector<Word>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i].text;
    if (std::find(kXargsFlags.begin(), kXargsFlags.end(), a) != kXargsFlags.end()) continue;
    if (std::find(kXargsValued.begin(), kXargsValued.end(), a) != kXargsValued.end()) {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') return false;
    const Word& cmd = args[i];
    if (cmd.expansion || cmd.glob || cmd.brace) return false;
    std::string_view name = a;
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
      const std::string_view dir = name.substr(0, slash);
      if (dir != "/bin" && dir != "/usr/bin") return false;
      name.remove_prefix(slash + 1);
    }
    return reads_with_any_args(ascii_lower(name));
  }
  return false;
}

bool table_accepts(std::string_view name, std::span<const std::string> args, bool edit_in_place) {
  if (plain_tool(name)) return true;
  if (name == "[" || name == "[[" || name == "test") return true;
  if (name == "printf") {
    // "-v" assigns a variable (PATH included).
    for (const std::string& a : args)
      if (starts_with(a, "-v")) return false;
    return true;
  }
  if (name == "sed") return safe_sed(args, edit_in_place);
  if (name == "awk") return safe_awk(args);
  if (name == "find") return safe_find(args);
  if (name == "rg") return safe_rg(args);
  if (name == "git") return safe_git_args(args);
  if (name == "date") return safe_date(args);
  if (name == "file") return safe_file(args);
  if (name == "jq") return safe_jq(args);
  if (name == "sort") return safe_sort(args);
  if (name == "uniq") return safe_uniq(args);
  return false;
}

bool words_plain_enough(const std::vector<Word>& words) {
  for (const Word& w : words) {
    std::string lower = ascii_lower(w.text);
    for (std::string_view s : sensitive_words())
      if (lower.find(s) != std::string::npos) return false;
    static const SpellTargets targets(sensitive_words());
    if (w.brace || glob_in_dot_component(w) || glob_may_hide(w, targets)) return false;
    if (w.expansion && !w.expansion_only) return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string_view>& sensitive_words() {
  static const std::vector<std::string_view> words = {
      ".ssh",      ".gnupg",    ".aws",       ".azure",      ".kube",          ".docker",  ".netrc",
      ".npmrc",    ".pypirc",   ".git-credentials", ".env",  ".pem",           ".p12",     ".key",
      ".config/gh", "id_rsa",   "id_ed25519", "id_ecdsa",    "credential",     "keychain", "secret",
      "token",     "password",  "passwd",     "shadow",      "cookies",        "login data", "api_key",
      "apikey",    "access_key", "identity.json", "machine.json", "environ"};
  return words;
}

bool safe_command(std::string_view name, const std::vector<std::string>& args) {
  std::vector<Word> words;
  words.reserve(args.size());
  for (const std::string& a : args) words.push_back(Word{a, std::string(a.size(), '\0')});
  return safe_command_words(name, words);
}

bool safe_git(const std::vector<std::string>& args) { return safe_git_args(args); }

bool safe_command_words(std::string_view name, const std::vector<Word>& args, bool edit_in_place) {
  if (option_checked(name)) {
    for (const Word& w : args)
      if (w.expansion || w.glob_first()) return false;
  }
  if (name == "xargs") return safe_xargs(args);
  const std::vector<std::string> plain = texts(args);
  return table_accepts(name, plain, edit_in_place);
}

bool read_only(std::string_view line) {
  if (line.size() > kMaxLineBytes) return false;
  if (tavrin_platform::unicode::trim(line).empty()) return false;
  if (!line_readable(line)) return false;
  const ParsedShell parsed = parsed_shell(line);
  if (parsed.malformed || parsed.commands.empty()) return false;
  const std::string lower = ascii_lower(line);
  for (std::string_view s : sensitive_words())
    if (lower.find(s) != std::string::npos) return false;
  for (const std::string& simple : parsed.commands) {
    if (!command_readable(simple) || !output_only_to_null(simple)) return false;
    const std::vector<Word> words = review_words(simple);
    const ReviewCommand cmd = review_command(words);
    if (cmd.kind == ReviewCommand::Kind::refused) return false;
    if (!words_plain_enough(words)) return false;
    if (cmd.kind == ReviewCommand::Kind::nothing) continue;
    if (cmd.name == "[" || cmd.name == "[[" || cmd.name == "test" || cmd.name == "printf") {
      // The shell evaluates arithmetic and subscripts in these arguments,
      // even single-quoted ones.
      if (simple.find("$(") != std::string::npos || simple.find('`') != std::string::npos ||
          simple.find(kSubstitutionValue) != std::string::npos)
        return false;
    }
    if (cmd.name == "cd") continue;
    if (!safe_command_words(cmd.name, cmd.args)) return false;
  }
  return true;
}

}  // namespace tavrin::local_review
