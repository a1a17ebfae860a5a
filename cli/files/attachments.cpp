#include "cli/files/attachments.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "cli/config/config.hpp"
#include "cli/model/blob_kind.hpp"
#include "cli/relay/crypto.hpp"
#include "platform/base64.hpp"
#include "platform/beneath.hpp"
#include "platform/fd_read.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::files {

namespace fs = std::filesystem;
namespace rec = tavrin_platform::record;
namespace log = tavrin_platform::log;
namespace beneath = tavrin_platform::beneath;
using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_agent::types::ContentPart;

namespace {

constexpr const char* kAttachmentsTarget = "tavrin::files";

// Readers of fixed-width values; a value that would reach past the bytes
// reads as none.
std::optional<std::uint32_t> be(std::string_view b, std::size_t at, std::size_t width) {
  if (at > b.size() || b.size() - at < width) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < width; ++k) v = (v << 8) | std::uint8_t(b[at + k]);
  return v;
}
std::optional<std::uint32_t> le(std::string_view b, std::size_t at, std::size_t width) {
  if (at > b.size() || b.size() - at < width) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = width; k-- > 0;) v = (v << 8) | std::uint8_t(b[at + k]);
  return v;
}
bool has_at(std::string_view b, std::size_t at, std::string_view what) {
  return at <= b.size() && b.size() - at >= what.size() && b.substr(at, what.size()) == what;
}
std::optional<PixelSize> both(std::optional<std::uint32_t> w, std::optional<std::uint32_t> h) {
  if (!w || !h) return std::nullopt;
  return PixelSize{*w, *h};
}

std::optional<PixelSize> jpeg_size(std::string_view b) {
  const std::size_t len = b.size();
  std::size_t i = 2;
  while (i + 9 < len) {
    if (std::uint8_t(b[i]) != 0xFF) {
      ++i;
      continue;
    }
    const std::uint8_t m = std::uint8_t(b[i + 1]);
    if ((m & 0xF0) == 0xC0 && m != 0xC4 && m != 0xC8 && m != 0xCC) return both(be(b, i + 7, 2), be(b, i + 5, 2));
    const std::uint32_t n = be(b, i + 2, 2).value_or(0);
    i += n <= 2 ? 4 : 2 + std::size_t(n);
  }
  return std::nullopt;
}

Error errno_error(std::string_view what, const fs::path& path, int err) {
  return Error{fmt::format("Could not {} {}: {}", what, path.string(), std::strerror(err))};
}

// An open descriptor of a regular file of at most `limit` bytes (by its
// size when opened), closed with it. Opens without waiting on a FIFO; with
// `nofollow` a link in the last component is refused.
class OpenedFile {
 public:
  static Result<OpenedFile> open(const fs::path& path, bool nofollow, std::uint64_t limit) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (nofollow) flags |= O_NOFOLLOW;
    int fd;
    do {
      fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return adopt(fd, path, limit);
  }
  // The entry `name` of a folder opened beneath a root, never a link.
  static Result<OpenedFile> open_in(const beneath::Dir& dir, const std::string& name, std::uint64_t limit) {
    return adopt(dir.open_at(name, O_RDONLY | O_NONBLOCK | O_NOCTTY), dir.path() / name, limit);
  }
  // A descriptor just opened (-1 with errno when the open failed).
  static Result<OpenedFile> adopt(int fd, const fs::path& path, std::uint64_t limit) {
    if (fd < 0) return errno_error("read", path, errno);
    OpenedFile file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno_error("read", path, errno);
    if (!S_ISREG(st.st_mode)) return Error{path.string() + " is not a file"};
    if (std::uint64_t(st.st_size) > limit) return too_large(path, limit);
    file.size_ = std::uint64_t(st.st_size);
    return file;
  }
  OpenedFile(OpenedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

  static Error too_large(const fs::path& path, std::uint64_t limit) {
    return Error{fmt::format("{} is larger than {} MB", path.string(), limit / 1048576)};
  }

 private:
  explicit OpenedFile(int fd) : fd_(fd) {}
  int fd_;
  std::uint64_t size_ = 0;
};

// The whole regular file opened as `file`, at most `limit` bytes.
Result<std::string> read_opened(Result<OpenedFile> file, const fs::path& path, std::uint64_t limit) {
  if (!file) return file.error();
  std::string out;
  out.reserve(std::size_t(file->size()));
  if (const int err = tavrin_platform::read_to_end(file->fd(), out); err != 0) return errno_error("read", path, err);
  if (out.size() > limit) return OpenedFile::too_large(path, limit);
  return out;
}

// The whole regular file, at most `limit` bytes.
Result<std::string> read_whole(const fs::path& path, bool nofollow, std::uint64_t limit = kMaxFileBytes) {
  return read_opened(OpenedFile::open(path, nofollow, limit), path, limit);
}

// The whole regular file (at most kMaxFileBytes) read straight into the
// middle of an account-key envelope, `crypto::kEnvelopeNonce` spare bytes
// before it and the rest of the envelope's overhead after, so that it is
// encrypted where it lies instead of into a second buffer of its size.
Result<keys::Bytes> read_into_envelope(const fs::path& path) {
  auto file = OpenedFile::open(path, true, kMaxFileBytes);
  if (!file) return file.error();
  const std::size_t before = crypto::kEnvelopeNonce;
  const std::size_t after = crypto::kEnvelopeOverhead - crypto::kEnvelopeNonce;
  const std::size_t size = std::size_t(file->size());
  keys::Bytes out(before + size + after);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t r = ::read(file->fd(), out.data() + before + got, size - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno_error("read", path, errno);
    }
    if (r == 0) break;
    got += std::size_t(r);
  }
  // Whatever the file gained since its size was read comes too, within the
  // limit, as a whole read would take it.
  std::string grown;
  if (got == size) {
    if (const int err = tavrin_platform::read_to_end(file->fd(), grown); err != 0) return errno_error("read", path, err);
    if (size + grown.size() > kMaxFileBytes) return OpenedFile::too_large(path, kMaxFileBytes);
  }
  out.resize(before + got);
  out.insert(out.end(), grown.begin(), grown.end());
  out.resize(out.size() + after);
  return out;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Creates `name` in `dir` with O_EXCL (never through a link) and writes
// the bytes; a failed write leaves nothing behind. Errno on failure, 0 on
// success.
int create_exclusive(const beneath::Dir& dir, const std::string& name, std::string_view bytes) {
  const int fd = dir.open_at(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlinkat(dir.fd(), name.c_str(), 0);
      return err;
    }
    done += std::size_t(w);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dir.fd(), name.c_str(), 0);
    return err;
  }
  return 0;
}

// Whether `name` in `dir` holds exactly `bytes` (a link never does).
bool holds(const beneath::Dir& dir, const std::string& name, std::string_view bytes) {
  auto existing = read_opened(OpenedFile::open_in(dir, name, kMaxFileBytes), dir.path() / name, kMaxFileBytes);
  return existing && *existing == bytes;
}

// Places `bytes` as `name` in `dir`: an existing regular file with the
// same bytes is reused; anything else under that name is "taken".
enum class Placed { done, taken, failed };
Placed place(const beneath::Dir& dir, const std::string& name, std::string_view bytes, int& err) {
  const int made = create_exclusive(dir, name, bytes);
  if (made == 0) return Placed::done;
  if (made != EEXIST) {
    err = made;
    return Placed::failed;
  }
  return holds(dir, name, bytes) ? Placed::done : Placed::taken;
}

std::atomic<std::uint64_t> g_temp_counter{0};

}  // namespace

const rec::Spec<OutgoingFile>& OutgoingFile::record_spec() {
  static const auto& spec = *new auto(rec::Spec<OutgoingFile>::record("OutgoingFile")
                               .required("path", &OutgoingFile::path)
                               .optional("id", &OutgoingFile::id)
                               .optional("name", &OutgoingFile::name)
                               .optional("mime", &OutgoingFile::mime)
                               .optional("width", &OutgoingFile::width)
                               .optional("height", &OutgoingFile::height));
  return spec;
}

std::string new_id() {
  unsigned char raw[6];
  randombytes_buf(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  std::string out = "att-";
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

bool valid_id(std::string_view id) {
  if (id.size() > 48 || !id.starts_with("att-")) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string mime_for(const std::string& name) {
  static const std::map<std::string, std::string, std::less<>>& kTypes = *new std::map<std::string, std::string, std::less<>>{
      {"md", "text/markdown"},    {"markdown", "text/markdown"}, {"txt", "text/plain"},
      {"log", "text/plain"},      {"csv", "text/csv"},           {"htm", "text/html"},
      {"html", "text/html"},      {"json", "application/json"}, {"pdf", "application/pdf"},
      {"zip", "application/zip"}, {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},     {"gif", "image/gif"},          {"webp", "image/webp"},
      {"heic", "image/heic"},     {"svg", "image/svg+xml"},      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},       {"wav", "audio/wav"},          {"mp4", "video/mp4"},
      {"mov", "video/quicktime"}};
  const auto dot = name.rfind('.');
  const std::string ext =
      tavrin_platform::text::ascii_lower(dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1));
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::optional<std::string> image_type(std::string_view b) {
  if (has_at(b, 0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (has_at(b, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (has_at(b, 0, "GIF87a") || has_at(b, 0, "GIF89a")) return "image/gif";
  if (has_at(b, 0, "RIFF") && has_at(b, 8, "WEBP")) return "image/webp";
  return std::nullopt;
}

std::optional<PixelSize> pixel_size(std::string_view b) {
  const std::size_t len = b.size();
  if (len >= 24 && has_at(b, 0, "\x89PNG")) return both(be(b, 16, 4), be(b, 20, 4));
  if (len >= 10 && has_at(b, 0, "GIF8")) return both(le(b, 6, 2), le(b, 8, 2));
  if (len >= 30 && has_at(b, 0, "RIFF") && has_at(b, 8, "WEBP") && has_at(b, 12, "VP8X")) {
    auto w = le(b, 24, 3);
    auto h = le(b, 27, 3);
    if (!w || !h) return std::nullopt;
    return PixelSize{*w + 1, *h + 1};
  }
  if (len >= 12 && std::uint8_t(b[0]) == 0xFF && std::uint8_t(b[1]) == 0xD8) return jpeg_size(b);
  return std::nullopt;
}

std::string size_text(std::uint64_t size) {
  if (size <= 1023) return fmt::format("{} B", size);
  if (size < 1048576) return fmt::format("{:.0f} KB", double(size) / 1024.0);
  return fmt::format("{:.1f} MB", double(size) / 1048576.0);
}

std::string safe_name(std::string_view name) {
  std::string out(name);
  for (auto& c : out)
    if (c == '\0' || c == '/' || c == '\\') c = '_';
  std::string_view t = tavrin_platform::unicode::trim(out);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  return t.empty() ? std::string("file") : std::string(t);
}

Result<model::Attachment> store(const fs::path& home, const OutgoingFile& file, Accept accept, bool* wrote) {
  if (wrote) *wrote = false;
  const fs::path source(file.path);
  std::error_code ec;
  const auto status = fs::status(source, ec);
  if (ec) return Error{"Could not read " + file.path + ": " + ec.message()};
  if (!fs::is_regular_file(status)) return Error{file.path + " is not a file"};
  const auto size = fs::file_size(source, ec);
  if (ec) return Error{"Could not read " + file.path + ": " + ec.message()};
  if (size > kMaxFileBytes) return Error{fmt::format("{} is larger than {} MB", file.path, 100)};

  model::Attachment out;
  out.id = file.id && valid_id(*file.id) ? *file.id : new_id();
  if (file.name && !tavrin_platform::unicode::trim(*file.name).empty()) {
    out.name = *file.name;
  } else {
    out.name = tavrin_platform::unicode::lossy_utf8(source.filename().string());
    if (out.name.empty()) out.name = "file";
  }
  out.mime = file.mime && file.mime->find('/') != std::string::npos ? *file.mime : mime_for(out.name);
  out.size = size;

  // The file may have grown since its size was read; the limit holds for
  // what is copied.
  auto bytes = read_whole(source, false);
  if (!bytes) return bytes.error();
  if (accept == Accept::image) {
    // The name and the given type say nothing: any readable file can be
    // called "a.png". Only the bytes tell an image.
    auto type = image_type(*bytes);
    if (!type) return Error{out.name + " is not a PNG, JPEG, GIF or WebP image"};
    out.mime = std::move(*type);
  }
  auto placed = place_local(home, out.id, *bytes);
  if (!placed) return placed.error();
  if (wrote) *wrote = *placed;

  if (file.width && file.height) {
    out.width = file.width;
    out.height = file.height;
  } else if (out.mime.starts_with("image/")) {
    if (auto wh = pixel_size(*bytes)) {
      out.width = wh->width;
      out.height = wh->height;
    }
  }
  return out;
}

std::optional<fs::path> local_path(const fs::path& home, const std::string& id) {
  if (!valid_id(id)) return std::nullopt;
  return home / "files" / id;
}

bool is_local(const fs::path& home, std::string_view id) {
  auto path = local_path(home, std::string(id));
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec);
}

namespace {

// The folder of `path` (in `<home>/files`), opened beneath the home and
// owner-only.
Result<beneath::Dir> attachment_folder(const fs::path& home, const fs::path& path) {
  auto dir = config::open_private_dir(home, path.parent_path());
  if (!dir) return dir.error();
  if (auto narrowed = dir->set_mode(0700); !narrowed) return narrowed.error();
  return dir;
}

}  // namespace

Result<void> write_local(const fs::path& home, std::string_view id, std::string_view bytes) {
  auto path = local_path(home, std::string(id));
  if (!path) return Error{fmt::format("{} is not an attachment id", id)};
  auto dir = attachment_folder(home, *path);
  if (!dir) return dir.error();
  const std::string tmp = config::private_temp_path(*path, g_temp_counter.fetch_add(1)).filename().string();
  if (auto written = config::write_private_file_at(*dir, tmp, bytes); !written) {
    ::unlinkat(dir->fd(), tmp.c_str(), 0);
    return written;
  }
  if (::renameat(dir->fd(), tmp.c_str(), dir->fd(), path->filename().c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir->fd(), tmp.c_str(), 0);
    return errno_error("replace", *path, err);
  }
  (void)::fsync(dir->fd());
  return {};
}

bool in_workspaces(const fs::path& home, const fs::path& dir) {
  const fs::path root = (home / "workspaces").lexically_normal();
  const fs::path rel = dir.lexically_normal().lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

Result<bool> place_local(const fs::path& home, std::string_view id, std::string_view bytes) {
  auto path = local_path(home, std::string(id));
  if (!path) return Error{fmt::format("{} is not an attachment id", id)};
  auto dir = attachment_folder(home, *path);
  if (!dir) return dir.error();
  // Written whole under a temporary name, then linked into place: a link
  // never replaces a file already there, so a stored attachment is never
  // written over, not even by a second call racing this one.
  const std::string tmp = config::private_temp_path(*path, g_temp_counter.fetch_add(1)).filename().string();
  if (auto written = config::write_private_file_at(*dir, tmp, bytes); !written) {
    ::unlinkat(dir->fd(), tmp.c_str(), 0);
    return written.error();
  }
  const std::string name = path->filename().string();
  const int linked = ::linkat(dir->fd(), tmp.c_str(), dir->fd(), name.c_str(), 0) == 0 ? 0 : errno;
  ::unlinkat(dir->fd(), tmp.c_str(), 0);
  if (linked == 0) return true;
  if (linked != EEXIST) return errno_error("store", *path, linked);
  if (holds(*dir, name, bytes)) return false;
  return Error{fmt::format("The attachment id {} already holds another file", id)};
}

std::optional<fs::path> materialize(const fs::path& home, const model::Attachment& attachment,
                                    const fs::path& workdir) {
  auto source = local_path(home, attachment.id);
  if (!source || !is_regular(*source)) return std::nullopt;
  const std::string name = safe_name(attachment.name);
  const fs::path folder = workdir / "attachments";
  auto warn = [&](const std::string& error) {
    log::warn(kAttachmentsTarget, "copying an attachment into the workspace", {{"error", error}, {"name", attachment.name}});
    return std::nullopt;
  };

  // A file already there under the name is reused only when it holds the
  // same bytes; anything else there (another file, a planted link) is left
  // alone and the copy goes under a name of its own.
  auto bytes = read_whole(*source, true);
  if (!bytes) return warn(bytes.message());
  // The folder is opened with no link followed: beneath the data directory
  // for a workspace there, beneath the working directory the user chose
  // otherwise. It is made owner-only; one under the data directory made
  // earlier with a wider mode is narrowed, while an existing folder of the
  // user's own working directory keeps the mode the user gave it.
  const bool ours = in_workspaces(home, folder);
  auto dir = config::open_private_dir(ours ? home : workdir, folder);
  if (!dir) return warn(dir.message());
  if (ours) {
    if (auto narrowed = dir->set_mode(0700); !narrowed) return warn(narrowed.message());
  }
  int err = 0;
  switch (place(*dir, name, *bytes, err)) {
    case Placed::done:
      return folder / name;
    case Placed::failed:
      return warn(std::strerror(err));
    case Placed::taken:
      break;
  }
  const auto dot = name.rfind('.');
  const std::string other = dot == std::string::npos || dot == 0
                                ? name + "-" + attachment.id
                                : name.substr(0, dot) + "-" + attachment.id + name.substr(dot);
  switch (place(*dir, other, *bytes, err)) {
    case Placed::done:
      return folder / other;
    case Placed::failed:
      return warn(std::strerror(err));
    case Placed::taken:
      break;
  }
  return warn((folder / other).string() + " is taken by another file");
}

std::vector<ContentPart> content_parts(const fs::path& home, const model::Attachment& attachment,
                                       const fs::path& workdir, bool images) {
  auto copy = materialize(home, attachment, workdir);
  if (!copy) {
    return {ContentPart::text(
        fmt::format("[Attachment {} ({}) could not be fetched on this Runner]", attachment.name, attachment.mime))};
  }
  std::vector<ContentPart> out;
  out.push_back(ContentPart::text(fmt::format("[Attached: {} ({}, {}) at {}]", attachment.name, attachment.mime,
                                              size_text(attachment.size), copy->string())));
  if (images && attachment.mime.starts_with("image/") && attachment.size <= kMaxImageBytes) {
    if (auto bytes = read_whole(*copy, true, kMaxImageBytes))
      out.push_back(ContentPart::image(tavrin_platform::base64(*bytes), attachment.mime));
  }
  return out;
}

Result<keys::Bytes> sealed_local(const fs::path& home, const keys::Key32& key, const std::string& id) {
  auto path = local_path(home, id);
  if (!path) return Error{fmt::format("{} is not an attachment id", id)};
  auto envelope = read_into_envelope(*path);
  if (!envelope) return envelope.error();
  if (auto sealed = crypto::encrypt_in_place(key, model::blob_kind::kFile, *envelope); !sealed) {
    crypto::drop_plaintext(*envelope);
    return sealed.error();
  }
  return std::move(*envelope);
}

}  // namespace tavrin::files
