/*
 * Keeps what a command prints in two places: a ring with the newest kRingLimit bytes and, once
 * more than kSpillThreshold bytes have come, a file. Output::push feeds the ring first and then
 * the spill, which start_spill fills from the ring when it opens it. Positions are counted in
 * bytes since the start of the output, so a reader can keep a mark from total() and hand it to
 * since() later, even after the ring has moved on. Line feeds that fall out of the ring are
 * counted, which keeps line numbers true to the whole output. Nothing here locks.
 */
#include "agent/tools/bash_session_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "agent/tools/sanitize.hpp"
#include "agent/tools/truncate.hpp"

namespace tavrin_agent::tools::bash_session {

std::uint64_t unix_millis() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

CreatedFile create_output_file(std::string_view stem) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  // Without a usable temporary directory the name is still built, under /tmp, and the open below
  // decides.
  if (ec) dir = "/tmp";
  auto ms = unix_millis();
  CreatedFile out;
  // Output may hold secrets and the directory is shared: the file is made
  // new and owner-only, and a planted link is never followed.
  for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
    out.path = dir / fmt::format("{}-{}.log", stem, ms);
    int fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out.fd = fd;
      return out;
    }
    // Only a taken name or a link is worth another millisecond; an error such as a full disk or a
    // missing directory would repeat for every name.
    if (errno != EEXIST && errno != ELOOP) return out;
  }
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ---------------------------------------------------------------- Spill

Spill::Spill(Spill&& o) noexcept
    : keep(o.keep), path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), written_(o.written_) {}

// The old file is closed first, or its descriptor would leak. The source is left with -1, so its
// destructor does not close the file that now belongs here.
Spill& Spill::operator=(Spill&& o) noexcept {
  if (this != &o) {
    close_file();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    written_ = o.written_;
    keep = o.keep;
  }
  return *this;
}

Spill::~Spill() { close_file(); }

void Spill::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Spill::write(std::string_view bytes) {
  // After a failed creation fd_ is -1 and writes do nothing; the same holds once the cap is
  // reached.
  if (fd_ < 0 || written_ >= kSpillCap) return;
  auto room = kSpillCap - written_;
  // With 4 bytes of room and 10 pushed, 4 are saved and the note follows. The note itself goes
  // past the cap and is not counted in written_.
  auto n = std::min<std::uint64_t>(bytes.size(), room);
  (void)write_all(fd_, bytes.substr(0, n));
  written_ += n;
  if (n < bytes.size()) {
    auto note = fmt::format("\n[Tavrin stopped saving this output at {}.]\n", truncate::format_size(kSpillCap));
    (void)write_all(fd_, note);
    written_ = kSpillCap;
  }
}

void Spill::discard() {
  // Read before close_file, which resets fd_. A path whose creation failed is not deleted, since a
  // file of that name may belong to someone else.
  bool had_file = fd_ >= 0;
  close_file();
  if (had_file && !keep) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

// ---------------------------------------------------------------- Output

Output::Output() : ring_(kRingLimit) {}

// Needs from + len to be at most size_. A stretch that passes the end of the ring is copied in two
// pieces, the second from index 0.
std::string Output::copy_out(std::size_t from, std::size_t len) const {
  std::string out;
  out.resize(len);
  std::size_t start = (head_ + from) % kRingLimit;
  std::size_t first = std::min(len, kRingLimit - start);
  std::memcpy(out.data(), ring_.data() + start, first);
  if (first < len) std::memcpy(out.data() + first, ring_.data(), len - first);
  return out;
}

void Output::append_ring(std::string_view bytes) {
  // Only the newest kRingLimit bytes of a huge push can stay; the bytes in
  // front of them fall out at once, and so do their line feeds.
  if (bytes.size() >= kRingLimit) {
    auto gone = bytes.substr(0, bytes.size() - kRingLimit);
    for (std::size_t i = 0; i < size_;) {
      // count line feeds of the whole current ring, which falls out too
      std::size_t idx = (head_ + i) % kRingLimit;
      std::size_t run = std::min(size_ - i, kRingLimit - idx);
      dropped_lines_ += std::count(ring_.data() + idx, ring_.data() + idx + run, '\n');
      i += run;
    }
    dropped_lines_ += std::count(gone.begin(), gone.end(), '\n');
    auto keep = bytes.substr(bytes.size() - kRingLimit);
    std::memcpy(ring_.data(), keep.data(), kRingLimit);
    head_ = 0;
    size_ = kRingLimit;
    return;
  }
  // With 204000 bytes held and 1000 pushed, 200 must go. If head_ is 204700, the loop drops 100 up
  // to the end of the ring and 100 more from index 0.
  std::size_t overflow = size_ + bytes.size() > kRingLimit ? size_ + bytes.size() - kRingLimit : 0;
  // Drop `overflow` bytes from the front, counting their line feeds.
  for (std::size_t left = overflow; left > 0;) {
    std::size_t run = std::min(left, kRingLimit - head_);
    dropped_lines_ += std::count(ring_.data() + head_, ring_.data() + head_ + run, '\n');
    head_ = (head_ + run) % kRingLimit;
    size_ -= run;
    left -= run;
  }
  // Enough room is free by now, so the new bytes cannot overwrite kept ones.
  std::size_t tail = (head_ + size_) % kRingLimit;
  std::size_t first = std::min(bytes.size(), kRingLimit - tail);
  std::memcpy(ring_.data() + tail, bytes.data(), first);
  if (first < bytes.size()) std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

void Output::push(std::string_view bytes, std::string_view session_id) {
  total_ += bytes.size();
  // The ring comes before the spill because start_spill copies the ring: the other way round, the
  // push that crosses the threshold would be missing from the file.
  append_ring(bytes);
  if (!spill) {
    if (total_ > kSpillThreshold) start_spill(session_id);
  } else {
    spill->write(bytes);
  }
}

void Output::start_spill(std::string_view session_id) {
  auto created = create_output_file(fmt::format("tavrin-{}", session_id));
  Spill fresh(std::move(created.path), created.fd);
  std::size_t idx = head_;
  for (std::size_t left = size_; left > 0;) {
    std::size_t run = std::min(left, kRingLimit - idx);
    fresh.write(std::string_view(ring_.data() + idx, run));
    idx = (idx + run) % kRingLimit;
    left -= run;
  }
  // Set even when the file could not be created, so push does not try again; has_file() tells the
  // two cases apart.
  spill = std::move(fresh);
}

Since Output::since(std::uint64_t mark) const {
  Since out;
  // The position of the oldest byte held. With a total of 300000 and a full ring it is 95200, so
  // mark 100000 skips 4800 bytes, while mark 50000 has lost some.
  std::uint64_t first = total_ - size_;
  std::size_t skip;
  if (mark >= first) {
    skip = static_cast<std::size_t>(std::min<std::uint64_t>(mark - first, size_));
  } else {
    out.lost = true;
    // After a loss the text starts behind the first line feed, so that it opens with a whole line;
    // without a line feed everything held is given.
    skip = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      if (ring_[(head_ + i) % kRingLimit] == '\n') {
        skip = i + 1;
        break;
      }
    }
  }
  std::uint64_t skipped_lines = 0;
  for (std::size_t i = 0; i < skip; ++i)
    if (ring_[(head_ + i) % kRingLimit] == '\n') ++skipped_lines;
  // Line feeds before the returned bytes, dropped or skipped, so callers can number lines from the
  // start of the output.
  out.lines_before = dropped_lines_ + skipped_lines;
  out.bytes = copy_out(skip, size_ - skip);
  return out;
}

std::string Output::tail_text(std::size_t n) const {
  auto len = std::min(n, size_);
  return sanitize::terminal_text(copy_out(size_ - len, len));
}

}  // namespace tavrin_agent::tools::bash_session
