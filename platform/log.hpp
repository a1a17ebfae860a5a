// Structured logging to standard error: one line per event with time,
// level, target (the module path, e.g. "tavrin::sync"), message and
// key=value fields. The filter is "target=level,..." (a bare level sets the
// default) matched by module-path prefix, read from TAVRIN_LOG.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin_platform::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

using Field = std::pair<std::string_view, std::string>;
using Fields = std::initializer_list<Field>;

inline constexpr std::string_view kDefaultFilter = "tavrin=info,tavrin_agent=info";

// Sets up the logger; `filter` empty means TAVRIN_LOG when set and valid,
// else the default filter.
void init(std::string_view filter = {});

// Replaces the filter; false (filter unchanged) when it does not parse.
bool set_filter(std::string_view filter);

bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Error, t, m, f); }

// Formats one line without the time stamp (used by write and by tests).
std::string format_line(Level level, std::string_view target, std::string_view message, Fields fields);

}  // namespace tavrin_platform::log
