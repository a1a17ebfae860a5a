/*
 * Filters log events by level and target, formats each accepted one as a single line and hands it
 * to an spdlog logger on standard error. A filter text is parsed into a default level plus
 * per-target directives, kept in one global that a reader-writer lock guards. Writing asks that
 * filter first, then creates the logger if needed, so events can be logged before init has run.
 */
#include "platform/log.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tavrin_platform::log {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

// Without a bare level in the text the fallback stays Off, so targets that no directive matches
// are silent.
struct Filter {
  Level fallback = Level::Off;
  std::vector<Directive> directives;  // longest target first
};

std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // may have.
  for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "tavrin=debug, warn" gives the directive tavrin at Debug and the fallback Warn. Empty parts are
// skipped, but one pair with an unknown level or an empty target rejects the whole text, as does a
// text with no parts at all.
std::optional<Filter> parse_filter(std::string_view spec) {
  Filter f;
  bool any = false;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto part = trim_blanks(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(part);
      if (lvl) {
        f.fallback = *lvl;
      } else {
        // A bare target enables everything for it.
        f.directives.push_back({std::string(part), Level::Trace});
      }
    } else {
      auto target = trim_blanks(part.substr(0, eq));
      auto lvl = parse_level(trim_blanks(part.substr(eq + 1)));
      if (!lvl || target.empty()) return std::nullopt;
      f.directives.push_back({std::string(target), *lvl});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  // Longest first lets the first match be the most specific one. The sort is stable, so of two
  // directives for the same target the earlier one wins.
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  // "tavrin" matches "tavrin" and "tavrin::sync" but not "tavrin_agent".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// Guards g_filter only; g_logger is set once under g_once.
std::shared_mutex g_mu;
Filter g_filter = *parse_filter(kDefaultFilter);
std::shared_ptr<spdlog::logger> g_logger;
std::once_flag g_once;

void ensure_logger() {
  std::call_once(g_once, [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    g_logger = std::make_shared<spdlog::logger>("tavrin", sink);
    g_logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    // spdlog must let everything through, since `enabled` has already decided. The pattern has no
    // level field because format_line writes the level itself.
    g_logger->set_level(spdlog::level::trace);
    g_logger->flush_on(spdlog::level::trace);
  });
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // The leading blank pads the name to five characters, so targets line up.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "";
}

// An empty value is quoted so that it shows as k="". A backslash alone does not call for quotes:
// a\b is written bare, while a\b c becomes "a\\b c".
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\r' || c == '\t') return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

void init(std::string_view filter) {
  ensure_logger();
  // set_filter both tests and installs, so the first source that parses wins; an invalid argument
  // falls through to the environment, and an invalid environment value to the default.
  if (!filter.empty() && set_filter(filter)) return;
  if (const char* env = std::getenv("TAVRIN_LOG"); env && *env && set_filter(env)) return;
  set_filter(kDefaultFilter);
}

bool set_filter(std::string_view filter) {
  // Parsing happens before the lock is taken, so loggers wait only for the move and a bad text
  // leaves the old filter in force.
  auto f = parse_filter(filter);
  if (!f) return false;
  std::unique_lock g(g_mu);
  g_filter = std::move(*f);
  return true;
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock g(g_mu);
  for (const auto& d : g_filter.directives) {
    // The first match decides even when it says no: with "trace,tavrin=warn" an Info event of
    // tavrin::sync is dropped. The Off test is needed because Off >= Off would let an event of
    // level Off through.
    if (target_matches(target, d.target)) return level >= d.level && level != Level::Off;
  }
  return level >= g_filter.fallback && level != Level::Off;
}

// Info, "tavrin::sync", "done" with fields n=3 and path="a b" gives ` INFO tavrin::sync: done n=3
// path="a b"`.
std::string format_line(Level level, std::string_view target, std::string_view message, Fields fields) {
  std::string out;
  out.reserve(64 + message.size());
  out.append(level_name(level));
  out.push_back(' ');
  out.append(target);
  out.append(": ");
  // Messages stay on one line whatever they hold.
  for (char c : message) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  for (const auto& [k, v] : fields) {
    out.push_back(' ');
    out.append(k);
    out.push_back('=');
    append_value(out, v);
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  ensure_logger();
  // The line is passed as an argument, not as the format, so braces in a message stay literal. The
  // fixed info level is only for spdlog; the real one is already in the text.
  g_logger->log(spdlog::level::info, "{}", format_line(level, target, message, fields));
}

}  // namespace tavrin_platform::log
