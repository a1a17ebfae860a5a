// Facts about this machine and running the small tools that give them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_platform::host {

// Runs `program` (looked up on PATH) with `args`, no standard input, the
// process's environment and standard error discarded, and returns what it
// printed on standard output; the exit status plays no part. None when it
// cannot be started or runs past `limit` (its process group is then
// killed).
std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));

// The host name (bytes before the first zero of a zeroed 256-byte buffer),
// decoded lossily and trimmed; none when the call fails.
std::optional<std::string> host_name();

// The machine architecture from uname ("x86_64", "aarch64").
std::string machine_architecture();

// The operating-system name from an os-release text: PRETTY_NAME, else
// NAME and VERSION_ID; none when neither is there.
std::optional<std::string> os_release_name(const std::string& os_release_text);

// Whether `host` (as a URL spells it, IPv6 in brackets) is this machine:
// "localhost", 127.0.0.0/8 or [::1].
bool is_loopback_host(std::string_view host);

// Reads a whole small file; none when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path);

}  // namespace tavrin_platform::host
