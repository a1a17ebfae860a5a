#include "cli/local_review/review_paths.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/text.hpp"

namespace tavrin::local_review {

namespace fs = std::filesystem;

namespace {

bool absolute_text(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool only_slashes(std::string_view p) { return p.find_first_not_of('/') == std::string_view::npos; }

// A name that leads one folder down from the one before it.
bool plain_component(std::string_view n) { return !n.empty() && n != "." && n != ".."; }

bool missing_errno(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

// A path whose components are its text cut at each slash: no slash
// doubled, none at the end but the root's.
bool plain_text(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') return false;
  for (std::size_t i = 1; i < p.size(); ++i)
    if (p[i] == '/' && p[i - 1] == '/') return false;
  return true;
}

// The same for a text `lexical_normal` gave: only a root of several
// slashes is not plain.
bool plain_normal(std::string_view p) { return p.size() < 2 || p[0] != '/' || p[1] != '/'; }

// `path_within` for two plain texts, `dir` not empty.
bool plain_within(std::string_view path, std::string_view dir) {
  if (dir == "/") return absolute_text(path);
  return path.substr(0, dir.size()) == dir && (path.size() == dir.size() || path[dir.size()] == '/');
}

// `relative_within` for two plain texts, `dir` not empty.
std::string plain_relative(std::string_view path, std::string_view dir) {
  if (path.size() <= dir.size()) return ".";  // the folder itself
  return std::string(path.substr(dir == "/" ? 1 : dir.size() + 1));
}

bool path_within(std::string_view path, std::string_view dir) {
  if (!dir.empty() && plain_text(dir) && plain_text(path)) return plain_within(path, dir);
  PathComponents p(path), d(dir);
  std::string_view pc, dc;
  while (d.next(dc)) {
    if (dc.empty()) return true;  // trailing slash
    if (!p.next(pc) || pc != dc) return false;
  }
  return true;
}

bool same_path(std::string_view a, std::string_view b) {
  PathComponents x(a), y(b);
  std::string_view xc, yc;
  while (true) {
    const bool more = x.next(xc);
    if (more != y.next(yc)) return false;
    if (!more) return true;
    if (xc != yc) return false;
  }
}

std::string lexical_normal(std::string_view p) {
  if (p.size() > 1 && only_slashes(p)) return std::string(p);
  const bool abs = absolute_text(p);
  std::string out = abs ? "/" : "";
  PathComponents parts(p);
  std::string_view c;
  if (abs) parts.next(c);
  while (parts.next(c)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (out.size() > (abs ? 1u : 0u)) {
        const std::size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos ? 0 : (slash == 0 ? 1 : slash));
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(c);
  }
  if (out.empty()) out = "/";
  return out;
}

std::string joined(std::string_view a, std::string_view b) {
  if (absolute_text(b)) return std::string(b);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  if (!a.empty() && a.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// `dir` is only checked in full: an own folder that could not be made
// canonical stands as it was given, perhaps with a slash at its end.
bool normal_within(std::string_view path, std::string_view dir) {
  if (!dir.empty() && plain_text(dir) && plain_normal(path)) return plain_within(path, dir);
  return path_within(path, dir);
}

std::string normal_relative(std::string_view path, std::string_view dir) {
  if (absolute_text(path) == absolute_text(dir) && !dir.empty() && plain_text(dir) && plain_normal(path))
    return plain_relative(path, dir);
  return relative_within(path, dir);
}

std::string parent_path(std::string_view p) {
  if (p.find_first_not_of('/') == std::string_view::npos) return std::string(p);  // the root, or nothing
  std::size_t end = p.size();
  if (p.back() == '/') {
    // The empty last component goes with the separators before it.
    while (end > 0 && p[end - 1] == '/') --end;
    return std::string(p.substr(0, end));
  }
  while (end > 0 && p[end - 1] != '/') --end;
  if (end == 0) return {};
  while (end > 0 && p[end - 1] == '/') --end;
  return end == 0 ? std::string("/") : std::string(p.substr(0, end));
}

std::string_view file_name(std::string_view p) {
  if (p.empty() || p.back() == '/') return {};
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string relative_within(std::string_view path, std::string_view dir) {
  if (absolute_text(path) != absolute_text(dir)) return {};
  if (!dir.empty() && plain_text(dir) && plain_text(path)) return plain_relative(path, dir);
  PathComponents d(dir), p(path);
  std::string_view c;
  while (d.next(c))
    if (!c.empty()) p.next(c);
  std::string out;
  bool first = true;
  while (p.next(c)) {
    if (first && c.empty()) return ".";
    if (!first) out.push_back('/');
    out.append(c);
    first = false;
  }
  return first ? std::string(".") : out;
}

std::string Resolver::resolved(std::string_view p) {
  // A trailing slash asks the kernel for a folder; what is no folder then
  // ends the existing part one name earlier, where the name is appended
  // unresolved, or resolves it as it stands: the text is the same as
  // without the slash, which the normal form drops.
  std::string_view named = p;
  while (named.size() > 1 && named.back() == '/') named.remove_suffix(1);
  if (named.size() == p.size() || only_slashes(named) || !plain_component(file_name(named))) named = p;
  const Place& at = place(named);
  return at.failed ? lexical_normal(p) : at.value;
}

// What the library finds for `p` itself.
static void resolve_by_library(std::string_view text, bool& failed, bool& exists, std::string& value) {
  const fs::path p{std::string(text)};
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  fs::path real;
  if (fs::exists(st)) {
    exists = true;
    real = fs::canonical(p, ec);
  } else if (fs::status_known(st)) {
    ec.clear();
    real = fs::weakly_canonical(p, ec);
  } else {
    failed = true;
    return;
  }
  failed = ec || real.empty();
  if (!failed) value = lexical_normal(real.native());
}

// `p` is `dir` and one plain name further. A folder that exists resolves to
// one real folder, so the name is looked up there: what is not a link is
// what it says, and what is not there stays as written; a link is left to
// the library. Below a folder that does not exist nothing exists, and below
// one the library could not resolve it cannot resolve either.
Resolver::Place Resolver::below(const Place& dir, std::string_view p, std::string_view name) const {
  Place out;
  if (dir.failed) {
    out.failed = true;
    return out;
  }
  out.value = lexical_normal(joined(dir.value, name));
  if (!dir.exists) return out;
  struct stat st {};
  if (::lstat(out.value.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      out.exists = true;
      return out;
    }
  } else if (missing_errno(errno)) {
    return out;
  }
  out = Place{};
  resolve_by_library(p, out.failed, out.exists, out.value);
  return out;
}

const Resolver::Place& Resolver::place(std::string_view p) {
  // Walk up to the nearest folder already known, or one that is no plain
  // name below another; then down again, one name at a time.
  std::vector<std::size_t> ends;
  std::string_view cur = p;
  auto known = places_.find(cur);
  while (known == places_.end()) {
    const std::size_t slash = cur.rfind('/');
    if (!absolute_text(cur) || slash == std::string_view::npos || !plain_component(cur.substr(slash + 1))) break;
    std::size_t dir_end = slash;
    while (dir_end > 0 && cur[dir_end - 1] == '/') --dir_end;
    ends.push_back(cur.size());
    cur = p.substr(0, dir_end == 0 ? 1 : dir_end);
    known = places_.find(cur);
  }
  if (known == places_.end()) {
    Place base;
    resolve_by_library(cur, base.failed, base.exists, base.value);
    known = places_.emplace(std::string(cur), std::move(base)).first;
  }
  const Place* at = &known->second;
  for (auto e = ends.rbegin(); e != ends.rend(); ++e) {
    const std::string_view full = p.substr(0, *e);
    const std::string_view name = full.substr(full.rfind('/') + 1);
    Place next = below(*at, full, name);
    at = &places_.emplace(std::string(full), std::move(next)).first->second;
  }
  return *at;
}

bool key_file(std::string_view rel) {
  // By prefix: a damaged copy set aside ("identity.json.damaged-…") holds
  // the same secrets, and the store's journal, WAL and shared-memory files
  // are the store. The lock file is what keeps a second daemon off the data.
  for (std::string_view k : {"identity.json", "machine.json", "credentials.json", "plugins/secrets.json",
                             "plugins/installed.json", "tavrin.sqlite3", "serve.lock"})
    if (rel.substr(0, k.size()) == k) return true;
  return false;
}

KeyFolders::KeyFolders(std::vector<std::string> f) : folders(std::move(f)) {
  for (const std::string& folder : folders) {
    plugins.push_back(joined(folder, "plugins"));
    plain.push_back(!folder.empty() && plain_text(folder));
  }
}

bool KeyFolders::within(std::string_view path, std::size_t i) const {
  return plain[i] && plain_normal(path) ? plain_within(path, folders[i]) : path_within(path, folders[i]);
}

bool KeyFolders::inside(std::string_view path) const {
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (within(path, i)) return true;
  return false;
}

KeyFolders::KeyFolders(const std::vector<fs::path>& f) : KeyFolders([&f] {
  std::vector<std::string> out;
  for (const fs::path& p : f) out.push_back(p.native());
  return out;
}()) {}

bool holds_key_file(std::string_view path, const KeyFolders& k) {
  const bool plain = plain_normal(path);
  for (std::size_t i = 0; i < k.folders.size(); ++i) {
    const std::string& folder = k.folders[i];
    const bool both = plain && k.plain[i];
    // Every key file lies in the folder or its plugins folder.
    if (both && !path.empty()) {
      if (plain_within(folder, path) || plain_within(k.plugins[i], path)) return true;
    } else if (path_within(folder, path) || path_within(k.plugins[i], path)) {
      return true;
    }
    if (!k.within(path, i)) continue;
    const std::string rel = both ? plain_relative(path, folder) : relative_within(path, folder);
    if (key_file(tavrin_platform::text::ascii_lower(rel))) return true;
  }
  return false;
}

}  // namespace tavrin::local_review
