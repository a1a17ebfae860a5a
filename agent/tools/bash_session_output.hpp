// What a command on a pseudo-terminal printed: the newest bytes in memory
// and, once the output has grown past a threshold, all of it (up to a cap)
// in a private spill file. Used only under its session's state lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_agent::tools::bash_session {

inline constexpr std::size_t kRingLimit = 204800;
inline constexpr std::uint64_t kSpillThreshold = 51200;
inline constexpr std::uint64_t kSpillCap = 67108864;

// Milliseconds since the Unix epoch (0 before 1970).
std::uint64_t unix_millis();

// Creates "{stem}-{ms}.log" in the temporary directory for writing, new,
// owner-only and never through a symbolic link; on a name clash the next
// millisecond is tried. Gives the path (also when creation failed) and the
// descriptor (-1 on failure).
struct CreatedFile {
  std::filesystem::path path;
  int fd = -1;
};
CreatedFile create_output_file(std::string_view stem);

// Writes all bytes, retrying partial and interrupted writes; false on error.
bool write_all(int fd, std::string_view bytes);

class Spill {
 public:
  Spill() = default;
  Spill(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  Spill(Spill&& o) noexcept;
  Spill& operator=(Spill&& o) noexcept;
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;
  // Closes the file; it stays on disk (see discard).
  ~Spill();

  // Appends within the cap; past it writes the closing note once.
  void write(std::string_view bytes);
  // Closes the file and deletes it unless `keep` is set.
  void discard();

  const std::filesystem::path& path() const { return path_; }
  bool has_file() const { return fd_ >= 0; }
  std::uint64_t written() const { return written_; }
  bool keep = false;

 private:
  void close_file();
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

// What `Output::since` gives.
struct Since {
  std::string bytes;
  bool lost = false;
  std::uint64_t lines_before = 0;
};

class Output {
 public:
  Output();

  void push(std::string_view bytes, std::string_view session_id);
  void start_spill(std::string_view session_id);
  Since since(std::uint64_t mark) const;
  // The last `n` bytes in memory, cleaned of terminal codes.
  std::string tail_text(std::size_t n) const;

  std::uint64_t total() const { return total_; }
  std::uint64_t dropped_lines() const { return dropped_lines_; }
  std::size_t ring_size() const { return size_; }
  // The bytes in memory, oldest first.
  std::string ring_bytes() const { return copy_out(0, size_); }

  std::optional<Spill> spill;

 private:
  // Copies `len` bytes of the ring starting `from` bytes after its oldest.
  std::string copy_out(std::size_t from, std::size_t len) const;
  void append_ring(std::string_view bytes);

  std::vector<char> ring_;  // circular, kRingLimit bytes
  std::size_t head_ = 0;    // index of the oldest byte
  std::size_t size_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t dropped_lines_ = 0;
};

}  // namespace tavrin_agent::tools::bash_session
