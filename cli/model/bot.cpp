/*
 * Describes the stored form of a bot, works out the directory it works in and merges its two
 * free-text fields. The one-argument working_directory looks up the home directory and passes it
 * to the two-argument form, which reads no environment itself and so gives the same result for the
 * same input.
 */
#include "cli/model/bot.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "cli/model/message.hpp"
#include "platform/unicode.hpp"

namespace tavrin::model {

namespace rec = tavrin_platform::record;
namespace uni = tavrin_platform::unicode;

const rec::Spec<Bot>& Bot::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Bot>::record("Bot")
                               .required("id", &Bot::id)
                               .required("name", &Bot::name)
                               .required("description", &Bot::description)
                               .required("symbol_name", &Bot::symbol_name)
                               .required("accent", &Bot::accent)
                               .optional("avatar", &Bot::avatar)
                               .required("runner_id", &Bot::runner_id)
                               .required("provider", &Bot::provider)
                               .optional("model", &Bot::model)
                               .optional("thinking", &Bot::thinking)
                               .defaulted("instructions", &Bot::instructions)
                               .optional("workdir", &Bot::workdir)
                               .required("created_at", &Bot::created_at));
  return spec;
}

std::optional<std::filesystem::path> home_directory() {
  // An empty HOME counts as unset and falls through to the user database.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, hence the fallback size. The strings of pw point
  // into this buffer, so the path must be copied out before it goes away.
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; a null result is what tells that case
  // apart.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir) {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path Bot::working_directory(const std::filesystem::path& data_dir) const {
  return working_directory(data_dir, home_directory());
}

std::filesystem::path Bot::working_directory(const std::filesystem::path& data_dir,
                                             const std::optional<std::filesystem::path>& home) const {
  const std::filesystem::path base = home ? *home : std::filesystem::path(".");
  // The id came from the roster, possibly from another Device: an id that
  // is not one plain path segment is hashed so it cannot leave workspaces.
  if (!workdir || uni::trim(*workdir).empty()) return data_dir / "workspaces" / relay_name(id);
  std::string_view dir = uni::trim(*workdir);
  // A path without a leading tilde is returned as written, so a relative one stays relative to the
  // process's current directory. Reading front() is fine because blank values returned earlier.
  if (dir.front() != '~') return std::filesystem::path(std::string(dir));
  while (!dir.empty() && dir.front() == '~') dir.remove_prefix(1);
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  // With home "/home/u", "~/src/app" loses its tilde and slash and becomes "/home/u/src/app". The
  // slash has to go, since joining an absolute path would discard the base.
  return base / std::string(dir);
}

bool Bot::normalize_description() {
  const std::string ins(uni::trim(instructions));
  // Instructions of nothing but whitespace are left in place and reported as no change.
  if (ins.empty()) return false;
  const std::string desc(uni::trim(description));
  // Description "A" with instructions "B" becomes "A\n\nB". If "B" turns up in instructions again,
  // the suffix already matches and the text is not appended twice.
  if (desc.empty()) {
    description = ins;
  } else if (desc == ins || (desc.size() >= ins.size() + 2 && desc.ends_with("\n\n" + ins))) {
    description = desc;
  } else {
    description = desc + "\n\n" + ins;
  }
  instructions.clear();
  return true;
}

}  // namespace tavrin::model
