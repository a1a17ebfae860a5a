// Paths as the static checks compare them: by whole components, normalised
// by their text, and the program's key files that no unreviewed command may
// read, move or write.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tavrin::local_review {

// `path` equals `dir` or lies under it, by whole components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// "." dropped, ".." removes the previous component; links are not resolved.
std::filesystem::path lexical_normal(const std::filesystem::path& p);

// `lexical_normal` of `p`, then with the links that already exist on the
// way resolved (".." after a link climbs from where the link leads).
std::filesystem::path resolved(const std::filesystem::path& p);

// A key file by its path relative to an own folder, in ASCII lower case:
// the identity, machine and credential files, the plugins' secrets and
// roster, the store with its companions, and the daemon's lock.
bool key_file(std::string_view relative_lower);

// `path` is one of the own folders' key files or a folder that holds one
// (an own folder, its plugins folder, or any folder above them).
bool holds_key_file(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);

}  // namespace tavrin::local_review
