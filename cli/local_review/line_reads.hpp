// What a line's effect depends on beyond its text: the repositories its git
// commands run in, whose own configuration can name programs for git to
// start, and the archives it unpacks, whose members can be links or a
// repository's own folder. The static checks name them; the guard reads
// them before it lets a line run unasked, and a line whose reads cannot be
// made is asked about.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin::local_review {

// One archive a line unpacks into the own folders.
struct Unpack {
  enum class Tool { tar, unzip };
  Tool tool = Tool::tar;
  std::filesystem::path archive;         // absolute
  std::filesystem::path into;            // absolute, normalised
  std::vector<std::string> decompress;   // tar's compression options as the line gives them ("-z")
  std::size_t strip = 0;                 // leading components tar drops from each member's name
};

struct LineReads {
  // Every folder the line's git commands may run in (absolute, normalised);
  // empty when the line runs no git.
  std::vector<std::filesystem::path> git_dirs;
  std::vector<Unpack> unpacks;
};

// The member names of a GNU tar listing ("tar -tv --numeric-owner
// --full-time", C locale) when every member is a regular file or a folder
// and every line reads; none otherwise (a link, a device, a name with
// escapes the listing cannot show as it is).
std::optional<std::vector<std::string>> tar_plain_members(std::string_view listing);

// The same for an Info-ZIP listing ("unzip -Z -s", C locale): only entries
// made on Unix, whose modes tell links apart, count as plain.
std::optional<std::vector<std::string>> zip_plain_members(std::string_view listing);

// The configuration keys, as "git config --get-regexp" takes them, whose
// values make git start a program or a transport that the command line
// cannot switch off: filter drivers and a lazily fetching (partial) clone.
inline constexpr std::string_view kRepositoryProgramKeys =
    "^(filter\\..+\\.(clean|smudge|process)|extensions\\.partialclone|remote\\..+\\.promisor)$";

// Whether the output of "git config --show-scope -z --get-regexp" for
// those keys holds one set by the repository itself (its own or its work
// tree's configuration, and what they include): the user's system and
// global settings are the user's own choice.
bool repository_sets_programs(std::string_view output);

// Reads what `reads` names, in the own folders `folders`: true when the
// line may run unasked. False when a repository's own configuration names a
// program, when an archive holds anything but plain members that stay in
// the own folders, and when something cannot be read.
tavrin_platform::Task<bool> reads_allow(LineReads reads, std::vector<std::filesystem::path> folders,
                                        tavrin_platform::CancellationToken cancel);

}  // namespace tavrin::local_review
