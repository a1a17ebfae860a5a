#include "cli/local_review/review_paths.hpp"

#include <iterator>

#include "platform/text.hpp"

namespace tavrin::local_review {

namespace fs = std::filesystem;

bool path_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) return true;  // trailing slash
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

fs::path lexical_normal(const fs::path& p) {
  fs::path out;
  for (const fs::path& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out.empty() ? fs::path("/") : out;
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  // weakly_canonical resolves the part that exists as the kernel would,
  // links and ".." in order; the rest is then normalised by its text.
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec || real.empty()) return lexical_normal(p);
  return lexical_normal(real);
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

bool holds_key_file(const fs::path& path, const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    // Every key file lies in the folder or its plugins folder.
    if (path_within(folder, path) || path_within(folder / "plugins", path)) return true;
    if (!path_within(path, folder)) continue;
    const std::string rel = tavrin_platform::text::ascii_lower(path.lexically_relative(folder).generic_string());
    if (key_file(rel)) return true;
  }
  return false;
}

}  // namespace tavrin::local_review
