#include "cli/local_review/own_folder.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "cli/local_review/line_reads.hpp"
#include "cli/local_review/read_only.hpp"
#include "cli/local_review/review_paths.hpp"
#include "cli/local_review/review_words.hpp"
#include "cli/local_review/shell_parse.hpp"
#include "cli/local_review/tool_options.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::local_review {
namespace {

namespace fs = std::filesystem;
using tavrin_platform::text::ascii_lower;
using V = LongOption::Value;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Both as `lexical_normal` gives them.
bool within(std::string_view path, std::string_view dir) { return normal_within(path, dir); }
std::string normal(std::string_view p) { return lexical_normal(p); }

// ---- the refused and allowed tools ----

bool always_refused(std::string_view n) {
  for (std::string_view r : {"su", "sudo", "doas", "pkexec", "ssh", "scp", "sftp", "ftp", "telnet", "nc", "ncat",
                             "netcat", "popd"})
    if (n == r) return true;
  return false;
}

// File tools with no option that runs other code; their paths are checked
// word by word.
bool file_tool(std::string_view n) {
  for (std::string_view t : {"mkdir", "touch", "cp", "mv", "rm", "rmdir", "ln", "chmod", "tee"})
    if (n == t) return true;
  return false;
}

// Every URL in the command is a web address (other schemes can send data
// or open remote shells).
bool web_urls_only(std::string_view command) {
  re2::StringPiece sp(command.data(), command.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  while (pos < sp.size() && URL().Match(sp, pos, sp.size(), re2::RE2::UNANCHORED, &m, 1)) {
    const std::string lower = ascii_lower(std::string_view(m.data(), m.size()));
    if (!starts_with(lower, "http://") && !starts_with(lower, "https://")) return false;
    pos = static_cast<std::size_t>(m.data() - sp.data()) + std::max<std::size_t>(m.size(), 1);
  }
  return true;
}

constexpr LongOption kCurlLongs[] = {
    {"silent"},           {"show-error"},         {"location"},       {"fail"},
    {"fail-with-body"},   {"remote-name", V::none, true, 'O'}, {"remote-name-all"}, {"progress-bar"},
    {"compressed"},       {"create-dirs"},        {"verbose"},        {"include"},
    {"head"},             {"globoff"},            {"no-progress-meter"}, {"insecure"},
    {"http1.1"},          {"http2"},              {"output", V::required, true, 'o'},
    {"output-dir", V::required},                  {"max-time", V::required, true, 'm'},
    {"connect-timeout", V::required},             {"retry", V::required},
    {"retry-delay", V::required},                 {"retry-max-time", V::required},
    {"continue-at", V::required, true, 'C'},      {"user-agent", V::required, true, 'A'},
    {"url", V::required},                         {"max-filesize", V::required},
    {"limit-rate", V::required},
};

constexpr LongOption kWgetLongs[] = {
    {"quiet"},          {"no-verbose"},     {"verbose"},       {"continue"},
    {"timestamping"},   {"no-clobber"},     {"show-progress"}, {"https-only"},
    {"no-check-certificate"},               {"output-document", V::required, true, 'O'},
    {"directory-prefix", V::required, true, 'P'}, {"tries", V::required, true, 't'},
    {"timeout", V::required, true, 'T'},   {"progress", V::required},
    {"user-agent", V::required},           {"max-redirect", V::required},
};

constexpr LongOption kRsyncLongs[] = {
    {"archive"},   {"verbose"},  {"recursive"}, {"links"},      {"perms"},     {"times"},
    {"group"},     {"owner"},    {"devices"},   {"specials"},   {"compress"},  {"human-readable"},
    {"progress"},  {"partial"},  {"dry-run"},   {"update"},     {"checksum"},  {"hard-links"},
    {"acls"},      {"xattrs"},   {"one-file-system"}, {"sparse"}, {"quiet"},   {"itemize-changes"},
    {"stats"},     {"delete"},   {"delete-after"}, {"delete-before"}, {"delete-during"},
    {"ignore-existing"}, {"existing"}, {"mkpath"}, {"size-only"}, {"inplace"}, {"append"}, {"no-motd"},
    {"backup"},    {"exclude", V::required}, {"include", V::required}, {"exclude-from", V::required},
    {"include-from", V::required}, {"backup-dir", V::required}, {"suffix", V::required},
};

constexpr LongOption kTarLongs[] = {
    {"create", V::none, true, 'c'},  {"extract", V::none, true, 'x'}, {"get", V::none, true, 'x'},
    {"list", V::none, true, 't'},    {"verbose", V::none, true, 'v'}, {"gzip", V::none, true, 'z'},
    {"gunzip", V::none, true, 'z'},  {"bzip2", V::none, true, 'j'},   {"xz", V::none, true, 'J'},
    {"keep-old-files", V::none, true, 'k'}, {"skip-old-files"},      {"no-same-owner"},
    {"no-same-permissions"},         {"to-stdout", V::none, true, 'O'}, {"overwrite"},
    {"wildcards"},                   {"no-overwrite-dir"},            {"file", V::required, true, 'f'},
    {"directory", V::required, true, 'C'}, {"exclude", V::required}, {"strip-components", V::required},
};

// What an archive tool's call does with an archive, as far as the own
// folders care.
struct ArchiveCall {
  bool unpacks = false;          // it writes the archive's members to files
  std::string archive;           // the archive's word, when it unpacks
  std::string dir = ".";         // the folder it unpacks into
  std::vector<std::string> decompress;
  std::size_t strip = 0;
};

bool safe_tar(std::vector<std::string> args, ArchiveCall& call) {
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    // Old style: the first word is a cluster of option letters whose values
    // follow in order; with more than one valued letter we stay out.
    const std::string& first = args[0];
    if (std::count_if(first.begin(), first.end(), [](char c) { return c == 'f' || c == 'C'; }) > 1) return false;
    args[0] = "-" + first;
  }
  const auto read = read_options({"cxtvzjJpkOm", "fC", "", kTarLongs, false, true}, args);
  if (!read) return false;
  bool extract = false, to_stdout = false;
  int archives = 0, dirs = 0;
  for (const auto& o : read->options) {
    if (o.name == "f" && o.value) {
      if (o.value->find(':') != std::string::npos) return false;  // a remote archive
      call.archive = *o.value;
      ++archives;
    }
    if (o.name == "x") extract = true;
    if (o.name == "O") to_stdout = true;
    if (o.name == "C" && o.value) {
      call.dir = *o.value;
      ++dirs;
    }
    if (o.name == "z" || o.name == "j" || o.name == "J") call.decompress.push_back("-" + o.name);
    if (o.name == "strip-components") {
      if (!o.value || o.value->empty() || o.value->size() > 4 ||
          !std::all_of(o.value->begin(), o.value->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
      call.strip = std::stoul(*o.value);
    }
  }
  call.unpacks = extract && !to_stdout;
  // Where the members go must be one archive and one folder: "-C" between
  // member names moves only some of them, and without "-f" tar reads a
  // tape or its standard input, which cannot be listed first.
  if (call.unpacks && (archives != 1 || dirs > 1 || call.archive.empty() || call.archive == "-")) return false;
  return true;
}

// unzip: options before the archive (those that only list, test or print
// write nothing), the archive, member names, and "-d" anywhere. Options
// that run a pager, restore set-id bits, take a password or put members
// elsewhere than their names say ("-j") are refused.
bool safe_unzip(const std::vector<std::string>& args, ArchiveCall& call) {
  constexpr std::string_view kFlags = "oqnaCLUVXDfultvpcz";
  constexpr std::string_view kWritesNothing = "ltvpcz";
  bool lists = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (starts_with(a, "-d")) {
      if (a.size() > 2) {
        call.dir = a.substr(2);
      } else {
        if (i + 1 >= args.size()) return false;
        call.dir = args[++i];
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      if (!call.archive.empty()) return false;  // after the archive only "-d" is read as an option
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (kFlags.find(a[k]) == std::string_view::npos) return false;
        if (kWritesNothing.find(a[k]) != std::string_view::npos) lists = true;
      }
      continue;
    }
    if (call.archive.empty()) call.archive = a;
  }
  if (call.archive.empty()) return false;
  call.unpacks = !lists;
  return true;
}

// `call` receives what an archive tool does with its archive.
bool tool_allowed(const std::string& name, const std::vector<Word>& args, ArchiveCall& call) {
  std::vector<std::string> plain;
  plain.reserve(args.size());
  for (const Word& w : args) plain.push_back(w.text);
  if (name == "cd" || name == "pushd") return plain.size() == 1 && plain[0] != "-";
  if (name == "ln") {
    // A link's target is read from the link's own folder, and later words
    // may walk through it: a climbing target could lead anywhere.
    for (const std::string& a : plain)
      if (!starts_with(a, "-") && (a == ".." || starts_with(a, "../") || a.find("/..") != std::string::npos))
        return false;
  }
  if (file_tool(name)) return true;
  if (name == "curl") return read_options({"sSLfOviI#qgk", "omCA", "", kCurlLongs, false, true}, plain).has_value();
  if (name == "wget") {
    std::vector<std::string> rest;
    for (const std::string& a : plain)
      if (a != "-nv" && a != "-nc" && a != "-nd" && a != "-np") rest.push_back(a);
    return read_options({"qcNv", "OPtT", "", kWgetLongs, false, true}, rest).has_value();
  }
  if (name == "rsync") {
    for (const std::string& a : plain)
      if (!starts_with(a, "-") && a.find(':') != std::string::npos) return false;
    return read_options({"avrlptgoDzhPnucHAXxSqi", "", "", kRsyncLongs, false, true}, plain).has_value();
  }
  if (name == "tar") return safe_tar(plain, call);
  if (name == "unzip") return safe_unzip(plain, call);
  return safe_command_words(name, args, /*edit_in_place=*/true);
}

// ---- paths ----

bool separator(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '"': case '&': case '\'': case '(': case ')': case ',':
    case ':': case ';': case '<': case '=': case '>': case '@': case '|':
      return true;
    default:
      return false;
  }
}

// A link a command of the line makes: later words that pass through it
// lead where it leads.
struct Link {
  std::string at;      // absolute, normalised
  std::string target;  // absolute, normalised
};

struct Context {
  const std::string& cwd;
  const KeyFolders& keys;  // the own folders, normalised
  const std::optional<std::string>& home;
  Resolver& resolver;
  bool changes_dir = false;
  // The command moves, links, copies over or removes what its paths name:
  // none of them may be a folder that holds a key file.
  bool moves = false;
  std::vector<Link> links;
  // With `changes_dir`: the working directory and every folder a cd of the
  // line names.
  std::vector<std::string> dirs;

  const std::vector<std::string>& folders() const { return keys.folders; }
};

// Key files, and a repository's own folder: git runs the programs its
// configuration names, and the static checks let git read unasked.
bool protected_name(std::string_view rel_lower) {
  if (key_file(rel_lower)) return true;
  std::size_t start = 0;
  while (start <= rel_lower.size()) {
    std::size_t end = rel_lower.find('/', start);
    if (end == std::string_view::npos) end = rel_lower.size();
    if (rel_lower.substr(start, end - start) == ".git") return true;
    start = end + 1;
  }
  return false;
}

// `path` (absolute, not normalised) with the line's own links followed, as
// the kernel follows them: ".." after a link climbs from where it leads.
std::string through_links(const Context& ctx, const std::string& path) {
  if (ctx.links.empty()) return path;
  std::string cur;
  PathComponents parts(path);
  std::string_view s;
  while (parts.next(s)) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (cur.find_first_not_of('/') != std::string::npos) cur = parent_path(cur);
      continue;
    }
    cur = joined(cur, s);
    for (const Link& l : ctx.links) {
      if (same_path(cur, l.at)) {
        cur = l.target;
        break;
      }
    }
  }
  return cur.empty() ? std::string("/") : cur;
}

// `path` relative to the own folder it lies in, in ASCII lower case.
std::string relative_lower(std::string_view path, std::string_view folder) {
  return ascii_lower(normal_relative(path, folder));
}

// An absolute, normalised path a command names: inside an own folder, not
// the folder itself, not one of its key files; a glob not directly in the
// folder or its plugins folder.
bool path_allowed(const Context& ctx, std::string_view path, bool glob_dir, bool folder_itself_ok) {
  bool inside = false;
  for (const std::string& folder : ctx.folders()) {
    if (!within(path, folder)) continue;
    inside = true;
    const std::string rel_lower = relative_lower(path, folder);
    if (rel_lower.empty() || rel_lower == ".") {
      if (!folder_itself_ok || glob_dir) return false;
      continue;
    }
    if (protected_name(rel_lower)) return false;
    if (glob_dir && rel_lower == "plugins") return false;
  }
  if (ctx.moves && holds_key_file(path, ctx.keys)) return false;
  return inside;
}

// The path as written (before links on disk are followed) is no key file,
// nor, for a command that moves what it names, a folder holding one. What
// `path_allowed` let through passes this too: a path no link changed needs
// no second look.
bool names_no_key(const Context& ctx, std::string_view path) {
  if (ctx.moves && holds_key_file(path, ctx.keys)) return false;
  for (const std::string& folder : ctx.folders())
    if (within(path, folder) && protected_name(relative_lower(path, folder))) return false;
  return true;
}

bool base_protected(std::string_view token) {
  const std::size_t slash = token.rfind('/');
  const std::string base = ascii_lower(slash == std::string_view::npos ? token : token.substr(slash + 1));
  for (std::string_view p : {"identity.json", "machine.json", "credentials.json", "secrets.json", "installed.json",
                             "tavrin.sqlite3", "serve.lock"})
    if (starts_with(base, p)) return true;
  return false;
}

// `token` with `glob` telling whether a glob character in it stood outside
// quotes.
bool token_allowed(const Context& ctx, std::string_view token, bool glob, bool cd_target) {
  if (token.empty()) return true;
  if (token[0] == '-') {
    if (token.find("..") != std::string_view::npos) return false;  // "-C.." names the parent
    const std::size_t at = token.find_first_of("/~");
    if (at == std::string_view::npos) return true;
    token.remove_prefix(at);
  }
  std::string path;
  std::string_view rest;
  bool from_home = false;
  if (token == "~" || starts_with(token, "~/")) {
    rest = token.substr(1);
    from_home = true;
  } else if (starts_with(token, "${HOME}") && (token.size() == 7 || token[7] == '/')) {
    rest = token.substr(7);
    from_home = true;
  } else if (starts_with(token, "$HOME") && (token.size() == 5 || token[5] == '/')) {
    rest = token.substr(5);
    from_home = true;
  }
  if (from_home) {
    if (!ctx.home) return false;
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '~')) rest.remove_prefix(1);
    path = joined(*ctx.home, rest);
  } else if (token[0] == '~' || token.find('$') != std::string_view::npos) {
    return false;
  } else if (token[0] == '/') {
    path = token;
  } else {
    bool climbs = false;
    PathComponents parts(token);
    for (std::string_view part; parts.next(part);)
      if (part == "..") climbs = true;
    if (ctx.changes_dir) {
      // After a directory change a relative path means somewhere else.
      if (climbs || glob || base_protected(token) || protected_name(ascii_lower(token))) return false;
      if (ctx.moves) {
        // Read from every folder the line may be in by then.
        for (const std::string& d : ctx.dirs) {
          const std::string p = joined(d, token);
          if (holds_key_file(normal(p), ctx.keys) || holds_key_file(ctx.resolver.resolved(p), ctx.keys))
            return false;
        }
      }
      return !same_path(normal(joined(ctx.cwd, token)), normal(ctx.cwd)) || cd_target;
    }
    path = joined(ctx.cwd, token);
  }
  path = through_links(ctx, path);
  // Links already on disk count: the path is judged where it really leads.
  const std::string norm = ctx.resolver.resolved(path);
  const std::string written = normal(path);
  if (!glob) return path_allowed(ctx, norm, false, cd_target) && (written == norm || names_no_key(ctx, written));
  // The folder the glob lists: the components before the first one with a
  // glob character.
  std::string dir;
  PathComponents parts(path);
  for (std::string_view part; parts.next(part);) {
    if (part.find_first_of("*?[") != std::string_view::npos) break;
    dir = joined(dir, part);
  }
  const std::string real_dir = ctx.resolver.resolved(dir);
  const std::string dir_written = normal(dir);
  return path_allowed(ctx, norm, false, false) && path_allowed(ctx, real_dir, true, false) &&
         (written == norm || names_no_key(ctx, written)) &&
         (dir_written == real_dir || names_no_key(ctx, dir_written));
}

// Downloads named after the URL must not land on a key file.
bool remote_names_allowed(std::string_view command) {
  re2::StringPiece sp(command.data(), command.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  while (pos < sp.size() && URL().Match(sp, pos, sp.size(), re2::RE2::UNANCHORED, &m, 1)) {
    std::string_view url(m.data(), m.size());
    url = url.substr(0, url.find_first_of("?#"));
    if (base_protected(url)) return false;
    pos = static_cast<std::size_t>(m.data() - sp.data()) + std::max<std::size_t>(m.size(), 1);
  }
  return true;
}

// The archive a call unpacks and where to: an archive's members could carry
// any name, so never straight into an own folder or its plugins folder,
// where the key files live; the members themselves are listed before the
// line runs. False when either place cannot be told from the text.
bool unpack_of(const Context& ctx, std::string_view tool, const ArchiveCall& call, Unpack& out) {
  const auto place = [&ctx](const std::string& word, fs::path& to) {
    if (word.empty() || word.find_first_of("$~*?[") != std::string::npos) return false;
    if (word[0] == '/') {
      to = normal(word);
    } else if (ctx.changes_dir) {
      return false;
    } else {
      to = normal(joined(ctx.cwd, word));
    }
    return true;
  };
  if (!place(call.dir, out.into) || !place(call.archive, out.archive)) return false;
  for (const std::string& folder : ctx.folders()) {
    if (!within(out.into.native(), folder)) continue;
    const std::string rel = relative_lower(out.into.native(), folder);
    if (rel.empty() || rel == "." || rel == "plugins") return false;
  }
  out.tool = tool == "tar" ? Unpack::Tool::tar : Unpack::Tool::unzip;
  out.decompress = call.decompress;
  out.strip = call.strip;
  return true;
}

// The tokens of a word's text (`open` per byte as in `Word`).
bool tokens_allowed(const Context& ctx, std::string_view text, std::string_view open, bool cd_target) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    const std::size_t start = i;
    bool glob = false;
    while (i < text.size() && !separator(text[i])) {
      if (open[i] && Word::is_glob_char(text[i])) glob = true;
      ++i;
    }
    if (i > start && !token_allowed(ctx, text.substr(start, i - start), glob, cd_target)) return false;
  }
  return true;
}

bool word_allowed(const Context& ctx, const Word& w, bool cd_target) {
  if (w.text.find('`') != std::string::npos || w.text.find(kSubstitutionValue) != std::string::npos) return false;
  if (w.brace || glob_in_dot_component(w)) return false;
  // URLs stand for no path here; blank them out (one space each). A word
  // without "://" holds none.
  const std::string& text = w.text;
  const std::string& open = w.open;
  if (text.find("://") == std::string::npos) return tokens_allowed(ctx, text, open, cd_target);
  re2::StringPiece sp(text.data(), text.size());
  re2::StringPiece m;
  std::string blanked;
  std::string blanked_open;
  std::size_t pos = 0;
  while (pos <= text.size() && URL().Match(sp, pos, sp.size(), re2::RE2::UNANCHORED, &m, 1)) {
    const std::size_t at = static_cast<std::size_t>(m.data() - text.data());
    blanked.append(text, pos, at - pos);
    blanked_open.append(open, pos, at - pos);
    blanked.push_back(' ');
    blanked_open.push_back('\1');
    pos = at + std::max<std::size_t>(m.size(), 1);
    if (m.empty()) {
      blanked.push_back(text[at]);
      blanked_open.push_back(open[at]);
    }
  }
  if (pos < text.size()) {
    blanked.append(text, pos, std::string::npos);
    blanked_open.append(open, pos, std::string::npos);
  }
  return tokens_allowed(ctx, blanked, blanked_open, cd_target);
}

bool folder_rule_applies(const std::vector<fs::path>& folders, const std::optional<fs::path>& home) {
  if (folders.empty()) return false;
  for (const fs::path& f : folders) {
    if (same_path(normal(f.native()), "/")) return false;
    if (home && within(normal(home->native()), normal(f.native()))) return false;
  }
  return true;
}

// Tools that move, link, copy over, remove or lock what they name.
bool moves_what_it_names(std::string_view n) {
  for (std::string_view t : {"mv", "cp", "ln", "rm", "rmdir", "chmod", "rsync"})
    if (n == t) return true;
  return false;
}

// Where a path word leads from `dirs`; none for a form this check refuses
// anyway (another user's home, a variable).
std::vector<std::string> word_places(const Context& ctx, std::string_view t, const std::vector<std::string>& dirs) {
  std::string_view rest;
  if (t == "~" || starts_with(t, "~/")) {
    rest = t.substr(1);
  } else if (starts_with(t, "${HOME}") && (t.size() == 7 || t[7] == '/')) {
    rest = t.substr(7);
  } else if (starts_with(t, "$HOME") && (t.size() == 5 || t[5] == '/')) {
    rest = t.substr(5);
  } else if (t.empty() || t[0] == '~' || t.find('$') != std::string_view::npos) {
    return {};
  } else if (t[0] == '/') {
    return {normal(t)};
  } else {
    std::vector<std::string> out;
    for (const std::string& d : dirs) out.push_back(normal(joined(d, t)));
    return out;
  }
  if (!ctx.home) return {};
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return {normal(joined(*ctx.home, rest))};
}

constexpr std::size_t kMaxDirs = 64;

// The links an `ln` makes, each where it stands and where it leads. False
// when a link would lead outside the own folders or to a folder that holds
// a key file: its target is read from the link's folder, not from here.
bool links_allowed(Context& ctx, const ReviewCommand& c) {
  bool symbolic = false;
  std::optional<std::string> target_dir;
  std::vector<std::string> operands;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const std::string& a = c.args[i].text;
    if (a == "--symbolic") {
      symbolic = true;
    } else if (a == "-t" || a == "--target-directory") {
      if (i + 1 >= c.args.size()) return false;
      target_dir = c.args[++i].text;
    } else if (starts_with(a, "--target-directory=")) {
      target_dir = a.substr(19);
    } else if (starts_with(a, "--")) {
      continue;
    } else if (a.size() > 1 && a[0] == '-') {
      if (a.find('s') != std::string::npos) symbolic = true;
      if (a.find('t') != std::string::npos) return false;  // a folder given in a cluster: not followed here
    } else {
      operands.push_back(a);
    }
  }
  if (operands.empty()) return true;
  std::vector<std::pair<std::string, std::string>> made;  // (link, target) as written
  const auto base = [](const std::string& t) { return std::string(file_name(t)); };
  if (target_dir) {
    for (const std::string& t : operands) made.emplace_back(*target_dir + "/" + base(t), t);
  } else if (operands.size() == 1) {
    made.emplace_back(base(operands[0]), operands[0]);
  } else {
    const std::string& last = operands.back();
    std::error_code ec;
    const bool into_dir = operands.size() > 2 || last.back() == '/' ||
                          fs::is_directory(fs::path(joined(ctx.cwd, last)), ec);
    for (std::size_t k = 0; k + 1 < operands.size(); ++k) {
      made.emplace_back(into_dir ? last + "/" + base(operands[k]) : last, operands[k]);
      if (into_dir) made.emplace_back(last, operands[k]);  // or the link itself, if `last` is none yet
    }
  }
  const std::vector<std::string> here = ctx.changes_dir ? ctx.dirs : std::vector<std::string>{ctx.cwd};
  for (const auto& [link, target] : made) {
    for (const std::string& at : word_places(ctx, link, here)) {
      std::vector<std::string> leads;
      if (!symbolic) {
        leads = word_places(ctx, target, here);
      } else if (!target.empty() && target[0] != '/' && target[0] != '~' && target[0] != '$') {
        leads = {normal(joined(parent_path(at), target))};
      } else {
        leads = word_places(ctx, target, here);
      }
      if (leads.empty()) return false;
      for (const std::string& to : leads) {
        const std::string real = ctx.resolver.resolved(to);
        const bool inside = std::any_of(ctx.folders().begin(), ctx.folders().end(),
                                        [&](const std::string& f) { return within(real, f) && within(to, f); });
        if (!inside || holds_key_file(to, ctx.keys) || holds_key_file(real, ctx.keys)) return false;
        if (symbolic) ctx.links.push_back({at, real});
      }
    }
  }
  return true;
}

std::vector<std::string> normal_folders(const std::vector<fs::path>& folders) {
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const fs::path& f : folders) out.push_back(normal(f.native()));
  return out;
}

std::vector<fs::path> as_paths(const std::vector<std::string>& texts) {
  return std::vector<fs::path>(texts.begin(), texts.end());
}

}  // namespace

bool stays_in_tavrin(std::string_view line, const fs::path& cwd, const std::vector<fs::path>& folders_in,
                     const std::optional<fs::path>& home) {
  LineReads reads;
  return stays_in_tavrin(line, parsed_shell(line), cwd, folders_in, home, reads);
}

bool stays_in_tavrin(std::string_view line, const ParsedShell& parsed, const fs::path& cwd,
                     const std::vector<fs::path>& folders_in, const std::optional<fs::path>& home,
                     LineReads& reads) {
  if (!folder_rule_applies(folders_in, home)) return false;
  const KeyFolders keys(normal_folders(folders_in));
  const std::vector<std::string>& folders = keys.folders;
  const std::string wd = normal(cwd.native());
  if (!cwd.is_absolute()) return false;
  if (std::none_of(folders.begin(), folders.end(), [&](const std::string& f) { return within(wd, f); })) return false;
  if (line.size() > kMaxLineBytes || tavrin_platform::unicode::trim(line).empty()) return false;
  if (!line_readable(line)) return false;
  if (parsed.malformed || parsed.commands.empty()) return false;

  std::vector<ReviewCommand> commands;
  std::vector<std::vector<Word>> words_of;
  commands.reserve(parsed.commands.size());
  words_of.reserve(parsed.commands.size());
  bool changes_dir = false;
  for (const std::string& simple : parsed.commands) {
    if (!command_readable(simple)) return false;
    words_of.push_back(review_words(simple));
    commands.push_back(review_command(words_of.back()));
    const ReviewCommand& c = commands.back();
    if (c.kind == ReviewCommand::Kind::refused) return false;
    if (c.kind == ReviewCommand::Kind::command && (c.name == "cd" || c.name == "pushd" || c.name == "popd"))
      changes_dir = true;
  }
  const std::optional<std::string> canonical_home = home ? std::optional(normal(home->native())) : std::nullopt;
  Resolver resolver;
  Context checked{wd, keys, canonical_home, resolver, changes_dir};
  checked.dirs.push_back(wd);
  for (const ReviewCommand& c : commands) {
    if (c.kind != ReviewCommand::Kind::command || (c.name != "cd" && c.name != "pushd") || c.args.size() != 1)
      continue;
    const std::vector<std::string> before = checked.dirs;
    for (const std::string& d : word_places(checked, c.args[0].text, before))
      if (std::none_of(checked.dirs.begin(), checked.dirs.end(),
                       [&](const std::string& known) { return same_path(known, d); }))
        checked.dirs.push_back(d);
    if (checked.dirs.size() > kMaxDirs) return false;
  }
  for (std::size_t k = 0; k < parsed.commands.size(); ++k) {
    const ReviewCommand& c = commands[k];
    bool cd_target = false;
    checked.moves = c.kind == ReviewCommand::Kind::command && moves_what_it_names(c.name);
    if (c.kind == ReviewCommand::Kind::command) {
      if (always_refused(c.name)) return false;
      if ((c.name == "curl" || c.name == "wget") &&
          (!web_urls_only(parsed.commands[k]) || !remote_names_allowed(parsed.commands[k])))
        return false;
      // rg, and grep told to recurse, read the folder they run in without
      // naming it: not one that holds a key file, nor after a cd.
      if ((c.name == "rg" || c.name == "grep") && (checked.changes_dir || holds_key_file(wd, keys))) return false;
      // Nor a folder they are given that holds one ("grep -r x .." from
      // inside the plugins folder reads every plugin's secrets).
      if (c.name == "rg" || c.name == "grep")
        for (const Word& w : c.args) {
          if (w.text.empty() || w.text[0] == '-') continue;
          for (const std::string& p : word_places(checked, w.text, checked.dirs))
            if (holds_key_file(p, keys)) return false;
        }
      ArchiveCall archive;
      if (!tool_allowed(c.name, c.args, archive)) return false;
      if (archive.unpacks) {
        Unpack unpack;
        if (!unpack_of(checked, c.name, archive, unpack)) return false;
        reads.unpacks.push_back(std::move(unpack));
      }
      cd_target = c.name == "cd" || c.name == "pushd";
    }
    const std::vector<Word>& words = words_of[k];
    for (std::size_t i = 0; i < words.size(); ++i) {
      // The word after cd may be the own folder itself.
      const bool target = cd_target && i + 1 == words.size();
      if (!word_allowed(checked, words[i], target)) return false;
    }
    if (c.kind == ReviewCommand::Kind::command && c.name == "ln" && !links_allowed(checked, c)) return false;
  }
  // What git reads and what an archive holds are looked at before the line
  // runs; nothing else in the line may change them by then (an archive
  // that plants a repository, a download over the archive, a second
  // archive over the first one's files).
  const bool runs_git = std::any_of(commands.begin(), commands.end(), [](const ReviewCommand& c) {
    return c.kind == ReviewCommand::Kind::command && c.name == "git";
  });
  if (runs_git || !reads.unpacks.empty()) {
    const auto writers = std::count_if(commands.begin(), commands.end(), [](const ReviewCommand& c) {
      return c.kind == ReviewCommand::Kind::command && c.name != "cd" && c.name != "pushd" && c.name != "mkdir" &&
             !safe_command_words(c.name, c.args);
    });
    if (reads.unpacks.size() > 1 || static_cast<std::size_t>(writers) > reads.unpacks.size()) return false;
  }
  if (runs_git) reads.git_dirs = as_paths(checked.dirs);
  return true;
}

bool members_stay(const Unpack& unpack, const std::vector<std::string>& members,
                  const std::vector<fs::path>& folders_in) {
  const KeyFolders keys(normal_folders(folders_in));
  const std::optional<std::string> no_home;
  const std::string into = normal(unpack.into.native());
  Resolver resolver;
  const Context ctx{into, keys, no_home, resolver};
  std::vector<std::string_view> parts;
  for (const std::string& member : members) {
    if (member.empty() || member[0] == '/') return false;
    parts.clear();
    std::string_view rest = member;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      if (part == ".." || ascii_lower(part) == ".git") return false;
      if (!part.empty()) parts.push_back(part);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // tar drops the leading components before it places a member, and
    // skips a member that has no more.
    if (parts.size() <= unpack.strip && unpack.strip > 0) continue;
    std::string path = into;
    for (std::size_t k = unpack.strip; k < parts.size(); ++k)
      if (parts[k] != ".") path = joined(path, parts[k]);
    // Where it really lands, past links already on disk, and the name as
    // written: neither may be a key file, a repository's own folder, or
    // outside the own folders.
    if (!path_allowed(ctx, resolver.resolved(path), false, false) || !names_no_key(ctx, normal(path))) return false;
  }
  return true;
}

std::vector<fs::path> tavrin_folders(const fs::path& data_dir, const std::optional<fs::path>& home) {
  std::vector<fs::path> candidates;
  if (home) {
    candidates.push_back(*home / ".tavrin");
    candidates.push_back(*home / ".tavrin-dev");
  }
  candidates.push_back(data_dir);
  std::vector<fs::path> out;
  for (auto c = candidates.begin(); c != candidates.end(); ++c) {
    // The same folder twice (the data directory in its usual place) is made
    // canonical once.
    if (std::find(candidates.begin(), c, *c) != c) continue;
    std::error_code ec;
    fs::path canon = fs::canonical(*c, ec);
    if (ec) canon = *c;
    if (std::find(out.begin(), out.end(), canon) == out.end()) out.push_back(canon);
  }
  return out;
}

std::string home_relative(const fs::path& path, const std::optional<fs::path>& home) {
  if (home && path_within(path.native(), home->native())) {
    const fs::path rel = path.lexically_relative(*home);
    const std::string r = rel.string();
    if (r.empty() || r == ".") return "~";
    return tavrin_platform::unicode::lossy_utf8("~/" + r);
  }
  return tavrin_platform::unicode::lossy_utf8(path.string());
}

}  // namespace tavrin::local_review
