#include "agent/tools/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tavrin_agent::tools {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace tavrin_agent::tools
