// A bot of the roster: who it is, where it runs, which model it uses and
// where it works on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/model/body.hpp"

namespace tavrin::model {

struct Bot {
  std::string id;
  std::string name;
  std::string description;
  std::string symbol_name;
  std::string accent;
  std::optional<Attachment> avatar;
  std::string runner_id;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> thinking;
  std::string instructions;
  std::optional<std::string> workdir;
  double created_at = 0;

  // The directory the bot's tools work in; `data_dir` holds tavrin.sqlite3.
  // Never fails, creates nothing.
  std::filesystem::path working_directory(const std::filesystem::path& data_dir) const;
  // Same, with the home directory given (none: ".").
  std::filesystem::path working_directory(const std::filesystem::path& data_dir,
                                          const std::optional<std::filesystem::path>& home) const;

  // Folds `instructions` into `description`; true when it changed the bot.
  bool normalize_description();

  bool operator==(const Bot&) const = default;
  static const tavrin_platform::record::Spec<Bot>& record_spec();
};

// The user's home directory, from HOME or else the user database.
std::optional<std::filesystem::path> home_directory();

}  // namespace tavrin::model
