#include "cli/local_review/read_only.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <unordered_map>

#include "cli/config/config.hpp"
#include "cli/local_review/own_folder.hpp"
#include "cli/local_review/review_paths.hpp"
#include "cli/local_review/shell_parse.hpp"
#include "cli/local_review/tool_options.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::local_review {
namespace {

namespace fs = std::filesystem;
using tavrin_platform::text::ascii_lower;
using V = LongOption::Value;
using namespace std::string_view_literals;

bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Tools that read whatever their arguments (their options neither write
// files nor run programs); only "date", "file", "jq", "sort" and "uniq",
// whose options can, and the shell's own test and printf, whose arguments
// the shell evaluates, have rules of their own below.
constexpr std::string_view kPlainTools[] = {"basename", "cat",  "cut",  "df",   "dirname", "du",    "echo",   "false",
                                    "grep",     "head", "id",   "ls",   "pwd",     "realpath", "stat", "tail",
                                    "tr",       "true", "type", "wc",   "which",   "whoami",   "uname"};

bool plain_tool(std::string_view name) {
  return std::find(std::begin(kPlainTools), std::end(kPlainTools), name) != std::end(kPlainTools);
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
  // Pipes to and from commands, system(), extensions and network files;
  // files opened by a name the program builds ("getline <", ARGV); the
  // environment, which holds keys in every folder ("ENVIRON", and gawk's
  // "SYMTAB", which reaches any variable by a name the program builds).
  for (std::string_view bad : {"|", "system", "@", "/inet", "getline", "argv", "argc", "environ", "symtab"})
    if (program.find(bad) != std::string::npos) return false;
  return true;
}

// ---- find ----

constexpr std::string_view kFindWords[] = {
    "-H", "-L", "-P", "-E", "-X", "-s", "-x", "-d", "-depth", "-mount", "-xdev", "-follow", "-daystart",
    "-noleaf", "-ignore_readdir_race", "-noignore_readdir_race", "-warn", "-nowarn", "-O0", "-O1", "-O2",
    "-O3", "-empty", "-nouser", "-nogroup", "-readable", "-writable", "-executable", "-true", "-false",
    "-print", "-print0", "-ls", "-prune", "-quit", "-a", "-o", "-and", "-or", "-not"};
constexpr std::string_view kFindWithValue[] = {
    "-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-regex", "-iregex", "-type",
    "-xtype", "-size", "-newer", "-anewer", "-cnewer", "-mtime", "-atime", "-ctime", "-mmin", "-amin",
    "-cmin", "-used", "-perm", "-user", "-group", "-uid", "-gid", "-links", "-inum", "-samefile", "-lname",
    "-ilname", "-fstype", "-maxdepth", "-mindepth", "-regextype", "-printf", "-newermt", "-newerct",
    "-newerat", "-newermm"};

bool safe_find(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') continue;
    if (std::find(std::begin(kFindWords), std::end(kFindWords), a) != std::end(kFindWords)) continue;
    if (std::find(std::begin(kFindWithValue), std::end(kFindWithValue), a) != std::end(kFindWithValue)) {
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
    if (a == "-c" || has_prefix(a, "--config-env")) return false;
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
  // prefixes git's option parser takes for them: the help opens a manual
  // viewer or browser the configuration names; a submodule's work tree is
  // read by a git run under the submodule's own configuration, so whatever
  // looks into submodules is left to the safe form (--dirty and --broken
  // of describe do it themselves).
  constexpr std::string_view kWriting[] = {"output", "ext-diff", "textconv", "filters", "open-files-in-pager",
                                           "paginate", "exec", "upload-pack", "help", "ignore-submodules",
                                           "recurse-submodules"};
  constexpr std::string_view kDescribing[] = {"dirty", "broken"};
  for (std::size_t k = i + 1; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--") break;
    if (!has_prefix(a, "--") || a.size() < 3) continue;
    const std::string_view name = std::string_view(a).substr(2, a.find('=') - 2);
    for (std::string_view w : kWriting)
      if (w.substr(0, name.size()) == name) return false;
    if (sub == "describe")
      for (std::string_view w : kDescribing)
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
    if (!has_prefix(op, "+")) return false;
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

bool jq_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool jq_name_char(char c) { return jq_name_start(c) || (c >= '0' && c <= '9'); }

// A jq program that reads only its input: no environment ("env", "$ENV"),
// no file names or source positions, no modules, and "input"/"inputs" only
// over files the call names (else they read a stdin nobody sees). Names are
// found the way jq's lexer finds them: strings and their "\(...)" parts,
// comments, fields (".name") and variables ("$ name", blanks allowed).
bool jq_program_reads(std::string_view p, bool given_files) {
  // Per open "\(": the parentheses open inside it.
  std::vector<int> interpolations;
  bool in_string = false;
  std::size_t i = 0;
  auto skip_blanks_and_comments = [&]() -> bool {
    while (i < p.size()) {
      if (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r') {
        ++i;
      } else if (p[i] == '#') {
        // jq versions disagree on whether a backslash continues a comment.
        while (i < p.size() && p[i] != '\n') {
          if (p[i] == '\\') return false;
          ++i;
        }
      } else {
        break;
      }
    }
    return true;
  };
  auto name_at = [&]() {
    const std::size_t start = i;
    while (i < p.size() && (jq_name_char(p[i]) || (p[i] == ':' && i + 1 < p.size() && p[i + 1] == ':'))) {
      i += p[i] == ':' ? 2 : 1;
    }
    return p.substr(start, i - start);
  };
  while (i < p.size()) {
    const char c = p[i];
    if (in_string) {
      if (c == '\\') {
        if (i + 1 < p.size() && p[i + 1] == '(') {
          interpolations.push_back(0);
          in_string = false;
        }
        i += 2;
      } else {
        if (c == '"') in_string = false;
        ++i;
      }
      continue;
    }
    if (!skip_blanks_and_comments()) return false;
    if (i >= p.size()) break;
    const char d = p[i];
    if (d == '"') {
      in_string = true;
      ++i;
    } else if (d == '$') {
      ++i;
      if (!skip_blanks_and_comments()) return false;
      const std::string_view name = name_at();
      if (name == "ENV" || name.substr(0, 2) == "__") return false;
    } else if (d == '.' && i + 1 < p.size() && jq_name_start(p[i + 1]) && (i == 0 || p[i - 1] != '.')) {
      ++i;
      (void)name_at();  // a field of the input
    } else if (jq_name_start(d)) {
      const std::string_view name = name_at();
      if (name.find("::") != std::string_view::npos) return false;  // a module's definition
      for (std::string_view bad : {"env", "input_filename", "import", "include", "modulemeta", "get_search_list",
                                   "get_prog_origin", "get_jq_origin"})
        if (name == bad) return false;
      if (!given_files && (name == "input" || name == "inputs")) return false;
    } else if (d == '(') {
      if (!interpolations.empty()) ++interpolations.back();
      ++i;
    } else if (d == ')') {
      if (!interpolations.empty() && interpolations.back()-- == 0) {
        interpolations.pop_back();
        in_string = true;
      }
      ++i;
    } else if (d == '\\') {
      return false;
    } else {
      ++i;
    }
  }
  return true;
}

bool safe_jq(std::span<const std::string> args) {
  const auto read = read_options({"rjcnseaSCMRhV", "fL", "", kJqLongs, false, true}, args);
  if (!read) return false;
  bool positional = false;
  for (const auto& o : read->options) {
    // A program read from a file, and module folders, are not in the line.
    if (o.name == "f" || o.name == "L") return false;
    if (o.name == "args" || o.name == "jsonargs") positional = true;
  }
  if (read->operands.empty()) return true;  // the identity program
  const bool given_files = read->operands.size() > 1 && !positional;
  return jq_program_reads(read->operands.front(), given_files);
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
    {"files0-from", V::required, false},           {"random-source", V::required},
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

// The commands xargs may run. Its input can spell any name, so whatever
// names and options that input adds, these print no file's contents: names,
// sizes and counts, or for grep only which files match.
bool xargs_may_run(std::string_view name, std::span<const Word> args) {
  for (std::string_view t : {"ls", "stat", "du", "wc", "basename", "dirname", "realpath", "echo", "true", "false"})
    if (name == t) return true;
  if (name != "grep") return false;
  for (const Word& w : args) {
    const std::string& a = w.text;
    if (a == "--files-with-matches" || a == "--files-without-match" || a == "--count" || a == "--quiet" ||
        a == "--silent")
      return true;
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (std::string_view("ABCDdefm").find(a[k]) != std::string_view::npos) break;  // the rest is a value
      if (std::string_view("lLcq").find(a[k]) != std::string_view::npos) return true;
    }
  }
  return false;
}

constexpr std::string_view kXargsFlags[] = {"-0", "-r", "-t", "-x", "--null", "--verbose", "--no-run-if-empty"};
constexpr std::string_view kXargsValued[] = {"-n", "-P", "-L", "-s", "-d", "-E", "-I", "--eof", "--replace",
                                     "--max-args", "--max-procs", "--max-lines", "--max-chars", "--delimiter"};

bool safe_xargs(const std::vector<Word>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i].text;
    if (std::find(std::begin(kXargsFlags), std::end(kXargsFlags), a) != std::end(kXargsFlags)) continue;
    if (std::find(std::begin(kXargsValued), std::end(kXargsValued), a) != std::end(kXargsValued)) {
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
    return xargs_may_run(ascii_lower(name), std::span<const Word>(args).subspan(i + 1));
  }
  return false;
}

// The tools with rules of their own, on their arguments' texts.
bool table_accepts(std::string_view name, std::span<const std::string> args, bool edit_in_place) {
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

// Whether the text, ASCII letters folded, holds a sensitive word: the words
// are looked for only where their first two bytes stand, so each byte of a
// long line is read a few times, not once per word.
bool names_sensitive(std::string_view text) {
  struct Table {
    std::bitset<1 << 16> pairs;  // the first two bytes of some word
    std::array<std::vector<std::string_view>, 256> by_first;
  };
  static const Table& table = *[] {
    auto* t = new Table();
    for (std::string_view s : sensitive_words()) {
      const auto first = static_cast<unsigned char>(s[0]);
      t->pairs.set(first << 8 | static_cast<unsigned char>(s[1]));
      t->by_first[first].push_back(s);
    }
    return t;
  }();
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto first = static_cast<unsigned char>(ascii_lower(text[i]));
    const auto second = static_cast<unsigned char>(ascii_lower(text[i + 1]));
    if (!table.pairs.test(first << 8 | second)) continue;
    for (std::string_view s : table.by_first[first]) {
      if (static_cast<unsigned char>(s[1]) != second || s.size() > text.size() - i) continue;
      if (tavrin_platform::text::equals_ascii_folded(text.substr(i, s.size()), s)) return true;
    }
  }
  return false;
}

bool words_plain_enough(const std::vector<Word>& words) {
  for (const Word& w : words) {
    if (names_sensitive(w.text)) return false;
    static const SpellTargets& targets = *new SpellTargets(sensitive_words());
    if (w.brace || glob_in_dot_component(w) || glob_may_hide(w, targets)) return false;
    if (w.expansion && !w.expansion_only) return false;
  }
  return true;
}


// ---- where the line's paths lead ----

// Tools that name files without printing what they hold.
bool names_only(std::string_view n) {
  for (std::string_view t : {"echo", "printf", "test", "[", "[[", "true", "false", "pwd", "which", "type", "id",
                             "whoami", "uname", "date", "basename", "dirname", "ls", "stat", "du", "df", "realpath",
                             "wc", "tr", "cd"})
    if (n == t) return true;
  return false;
}

// Variables a read-only line may expand: the shell's own and the login's
// plain ones. Others, written in capitals as the environment's are, may
// hold a key or token.
bool plain_variable(std::string_view name) {
  if (name.empty()) return true;
  if (name.size() == 1 && !((name[0] >= 'A' && name[0] <= 'Z') || name[0] == '_')) return true;  // $1, $?, $x
  for (char c : name)
    if (c >= 'a' && c <= 'z') return true;
  for (std::string_view v : {"HOME", "PWD", "OLDPWD", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "LC_ALL", "TERM",
                             "TMPDIR", "HOSTNAME", "UID", "EUID", "PPID", "RANDOM", "LINENO", "SECONDS", "SHLVL",
                             "COLUMNS", "LINES", "OSTYPE", "HOSTTYPE", "MACHTYPE", "BASH_VERSION", "BASHPID"})
    if (name == v) return true;
  return false;
}

bool variables_plain(std::string_view s) {
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"' || (c == '\'' && !quote)) {
      quote = quote == c ? 0 : (quote ? quote : c);
      continue;
    }
    if (c != '$' || i + 1 >= s.size()) continue;
    std::size_t j = i + 1;
    if (s[j] == '{') ++j;
    const std::size_t start = j;
    while (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z') || s[j] == '_' ||
                            (s[j] >= '0' && s[j] <= '9')))
      ++j;
    if (!plain_variable(s.substr(start, j - start))) return false;
  }
  return true;
}

// The folders a line's relative paths may be read from: the working
// directory and every folder a cd in the line names (a cd anywhere in the
// line counts for all of it: that over-counts, never under-counts).
struct Places {
  const ReadContext& where;
  const KeyFolders& keys;  // the own folders as given
  Resolver& resolver;
  std::vector<std::string> dirs;
  bool unknown = false;  // a cd whose target cannot be told
  std::unordered_map<std::string, bool> holds;   // per path text: it reaches a key file
  std::unordered_map<std::string, bool> inside;  // per path text: it lies in an own folder

  bool reaches_keys(const std::string& p) {
    auto [it, fresh] = holds.try_emplace(p, false);
    if (fresh) it->second = holds_key_file(lexical_normal(p), keys) || holds_key_file(resolver.resolved(p), keys);
    return it->second;
  }
  bool within_folder(const std::string& p) {
    auto [it, fresh] = inside.try_emplace(p, false);
    if (fresh) {
      const std::string normal = lexical_normal(p);
      const std::string real = resolver.resolved(p);
      it->second = keys.inside(normal) || keys.inside(real);
    }
    return it->second;
  }
};

// The paths `text` names when read from each folder of `at`; false when
// that cannot be told. Options name none.
bool text_paths(const Places& at, std::string_view t, bool expansion, std::vector<std::string>& out) {
  if (t.empty() || t[0] == '-') return true;
  if (expansion) {
    if (t == "$HOME" || t == "${HOME}") {
      if (!at.where.home) return false;
      out.push_back(at.where.home->native());
      return true;
    }
    if (t == "$PWD" || t == "${PWD}") {
      if (at.unknown) return false;
      out.insert(out.end(), at.dirs.begin(), at.dirs.end());
      return true;
    }
    return false;  // a substitution or another variable could name anything
  }
  if (t == "~" || has_prefix(t, "~/")) {
    if (!at.where.home) return false;
    out.push_back(joined(at.where.home->native(), t.substr(t.size() > 1 ? 2 : 1)));
    return true;
  }
  if (t[0] == '~') return false;  // another user's home
  if (t[0] == '/') {
    out.emplace_back(t);
    return true;
  }
  if (at.unknown || at.dirs.empty()) return false;
  for (const std::string& d : at.dirs) out.push_back(joined(d, t));
  return true;
}

constexpr std::size_t kMaxPlaces = 64;

void add_cd(Places& at, const ReviewCommand& cmd) {
  std::vector<std::string> targets;
  std::vector<const Word*> operands;
  for (const Word& w : cmd.args)
    if (w.text != "--" && !(w.text.size() > 1 && w.text[0] == '-')) operands.push_back(&w);
  if (operands.empty()) {
    if (at.where.home) targets.push_back(at.where.home->native());
  } else if (operands.size() > 1 || operands[0]->text == "-" || operands[0]->glob || operands[0]->brace ||
             !text_paths(at, operands[0]->text, operands[0]->expansion, targets)) {
    at.unknown = true;
    return;
  }
  for (const std::string& t : targets) {
    std::string n = lexical_normal(t);
    if (std::none_of(at.dirs.begin(), at.dirs.end(), [&](const std::string& d) { return same_path(d, n); }))
      at.dirs.push_back(std::move(n));
  }
  if (at.dirs.size() > kMaxPlaces) at.unknown = true;
}

// grep reads folders when told to recurse.
bool grep_recurses(const std::vector<Word>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i].text;
    if (a == "--") break;
    if (has_prefix(a, "--") && a.size() > 2) {
      // grep takes unique prefixes; "--directories" may be given "recurse".
      const std::string_view name = std::string_view(a).substr(2, a.find('=') - 2);
      for (std::string_view full : {"recursive", "dereference-recursive", "directories"})
        if (full.substr(0, name.size()) == name) return true;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') continue;
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (a[k] == 'r' || a[k] == 'R') return true;
      if (a[k] == 'd') return true;  // -d ACTION: any value may be "recurse"
      if (std::string_view("ABCDefm").find(a[k]) != std::string_view::npos) break;
    }
  }
  return false;
}

// No path the command names, nor the folder it reads from unasked, leads to
// a key file or a folder that holds one; no glob lists such a folder or a
// folder inside an own folder, where a key file's name could stand for it.
bool stays_off_keys(Places& at, const ReviewCommand& cmd, bool reads_folder) {
  if (reads_folder) {
    if (at.unknown) return false;
    for (const std::string& d : at.dirs)
      if (at.reaches_keys(d)) return false;
  }
  std::vector<std::string> paths;
  for (const Word& w : cmd.args) {
    paths.clear();
    if (!w.glob) {
      if (!text_paths(at, w.text, w.expansion, paths)) return false;
      for (const std::string& p : paths)
        if (at.reaches_keys(p)) return false;
      continue;
    }
    // The folder the glob lists: the components before the first one that
    // holds a glob character.
    std::size_t cut = 0;
    for (std::size_t i = 0; i < w.text.size(); ++i) {
      if (w.text[i] == '/') cut = i + 1;
      if (w.open[i] && Word::is_glob_char(w.text[i])) break;
    }
    const std::string dir = cut == 0 ? std::string(".") : w.text.substr(0, cut);
    if (!text_paths(at, dir, w.expansion, paths)) return false;
    for (const std::string& p : paths)
      if (at.reaches_keys(p) || at.within_folder(p)) return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string_view>& sensitive_words() {
  static const std::vector<std::string_view>& words = *new std::vector<std::string_view>{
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
  if (plain_tool(name)) {
    // wc and du read the names to count from a file.
    for (const Word& w : args)
      if (has_prefix(w.text, "--files0")) return false;
    return true;
  }
  if (name == "[" || name == "[[" || name == "test") return true;
  if (name == "printf") {
    // "-v" assigns a variable (PATH included).
    for (const Word& w : args)
      if (has_prefix(w.text, "-v")) return false;
    return true;
  }
  const std::vector<std::string> plain = texts(args);
  return table_accepts(name, plain, edit_in_place);
}

bool read_only(std::string_view line) {
  ReadContext where;
  std::error_code ec;
  where.cwd = fs::current_path(ec);
  where.home = config::user_home();
  if (where.home) where.folders = tavrin_folders(*where.home / ".tavrin", where.home);
  LineReads reads;
  return read_only(line, parsed_shell(line), where, reads);
}

bool read_only(std::string_view line, const ParsedShell& parsed, const ReadContext& where, LineReads& reads) {
  if (line.size() > kMaxLineBytes) return false;
  if (tavrin_platform::unicode::trim(line).empty()) return false;
  if (!line_readable(line)) return false;
  if (parsed.malformed || parsed.commands.empty()) return false;
  if (names_sensitive(line)) return false;
  std::vector<ReviewCommand> commands;
  commands.reserve(parsed.commands.size());
  for (const std::string& simple : parsed.commands) {
    if (!command_readable(simple) || !output_only_to_null(simple) || !variables_plain(simple)) return false;
    std::vector<Word> words = review_words(simple);
    if (!words_plain_enough(words)) return false;
    ReviewCommand cmd = review_command(std::move(words));
    if (cmd.kind == ReviewCommand::Kind::refused) return false;
    if (cmd.kind == ReviewCommand::Kind::nothing) continue;
    const std::string_view name = cmd.name;
    if (name == "[" || name == "[[" || name == "test" || name == "printf") {
      // The shell evaluates arithmetic and subscripts in these arguments,
      // even single-quoted ones.
      if (simple.find("$("sv) != std::string::npos || simple.find('`') != std::string::npos ||
          simple.find(kSubstitutionValue) != std::string::npos)
        return false;
    }
    if (name != "cd" && !safe_command_words(name, cmd.args)) return false;
    commands.push_back(std::move(cmd));
  }
  const KeyFolders keys(where.folders);
  Resolver resolver;
  Places at{where, keys, resolver};
  if (where.cwd.is_absolute()) {
    at.dirs.push_back(lexical_normal(where.cwd.native()));
  } else {
    at.unknown = true;
  }
  for (const ReviewCommand& cmd : commands)
    if (cmd.name == "cd"sv) add_cd(at, cmd);
  if (std::any_of(commands.begin(), commands.end(), [](const ReviewCommand& c) { return c.name == "git"sv; })) {
    // Where git runs decides which repository's configuration it reads.
    if (at.unknown) return false;
    reads.git_dirs.assign(at.dirs.begin(), at.dirs.end());
  }
  for (const ReviewCommand& cmd : commands) {
    const std::string_view name = cmd.name;
    // xargs reads names relative to the folder: the folder counts as read.
    if (name == "xargs" && !stays_off_keys(at, ReviewCommand{}, true)) return false;
    if (names_only(name)) continue;
    const bool reads_folder = name == "rg" || (name == "grep" && grep_recurses(cmd.args));
    if (name == "jq") {
      // jq's first operand is its program ("." is the input, not the
      // folder); what follows may be files. An option's value taken for the
      // program only leaves the program itself checked as a path.
      ReviewCommand files = cmd;
      const auto program = std::find_if(files.args.begin(), files.args.end(), [](const Word& w) {
        return !(w.text.size() > 1 && w.text[0] == '-');
      });
      if (program != files.args.end()) files.args.erase(program);
      if (!stays_off_keys(at, files, false)) return false;
      continue;
    }
    if (!stays_off_keys(at, cmd, reads_folder)) return false;
  }
  return true;
}

}  // namespace tavrin::local_review
