/*
 * Works out where the program keeps its data and which port and relay it uses, and reads and
 * writes its files with owner-only modes. Where several sources can give a value, an explicit
 * argument or environment variable comes before a stored or built-in one. Writes go through
 * open_private_dir and write_private_file_at: the bytes are flushed to a temporary file in the
 * target's own folder, which then takes the final name by a rename. Reads go through
 * read_regular_file, and set_aside_damaged moves a damaged file to a new name so that a later save
 * does not overwrite it.
 */
#include "cli/config/config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>

#include <fmt/format.h>

#include "platform/beneath.hpp"
#include "platform/fd_read.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "platform/text.hpp"

namespace tavrin::config {

namespace unicode = tavrin_platform::unicode;

namespace {

// Shared by write_private_text and place_new_private_file; together with the process id it keeps
// two writers from choosing the same temporary name.
std::atomic<std::uint64_t> g_counter{0};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The variable as text: none when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  auto v = env(name);
  if (!v || !unicode::is_valid_utf8(*v)) return std::nullopt;
  return v;
}


// Accepts decimal digits with one optional leading plus: "+8080" gives 8080, while "", "+", "80a"
// and "65536" give none. Zero is accepted.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::uint32_t(c - '0');
    // Checked after each digit, so n is at most 65535 before the next step and 655359 after it,
    // far from overflowing 32 bits.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error{fmt::format("Could not {} {}: {}", what, path.string(), std::strerror(err))};
}

bool is_private(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

// Finds the address the kernel would send from: connecting a datagram socket sends no packet, it
// just picks a route and fixes the local end, which getsockname then reads.
std::optional<Ipv4> probe_lan_ip() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<Ipv4> out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = 0;
  from.sin_addr.s_addr = htonl(INADDR_ANY);
  const std::string probe(kLanProbeAddress);
  if (::inet_pton(AF_INET, probe.c_str(), &to.sin_addr) == 1 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
      const std::uint32_t a = ntohl(local.sin_addr.s_addr);
      if (a != 0 && (a >> 24) != 127) out = Ipv4{a};
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// An empty HOME counts as unset; the password database is asked next, and without a folder there
// the caller must choose its own fallback.
std::optional<std::filesystem::path> user_home() {
  if (auto h = env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// ---- Config ----

Config Config::load(std::optional<std::filesystem::path> home, std::optional<std::uint16_t> port) {
  // The first source present wins. TAVRIN_HOME is read as raw bytes, since a path need not be
  // valid UTF-8.
  Config c;
  if (home) {
    c.home = std::move(*home);
  } else if (auto h = env("TAVRIN_HOME")) {
    c.home = std::filesystem::path(*h);
  } else if (auto user = user_home()) {
    c.home = *user / ".tavrin";
  } else {
    c.home = std::filesystem::path(".") / ".tavrin";
  }
  // An unusable TAVRIN_PORT, such as "70000", is passed over silently and the default port
  // applies.
  if (port) {
    c.port = *port;
  } else if (auto p = env_text("TAVRIN_PORT"); p && parse_port(*p)) {
    c.port = *parse_port(*p);
  } else {
    c.port = kDefaultPort;
  }
  return c;
}

// ---- relay URLs ----

std::optional<std::string> normalize_relay_url(std::string_view url) {
  if (!unicode::is_valid_utf8(url)) return std::nullopt;
  // Blanks go first, so that slashes hidden behind them are found: " host/ " becomes "host". Text
  // with nothing left after both steps gives none.
  std::string_view t = unicode::trim(url);
  t = tavrin_platform::text::without_trailing_slashes(t);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> Settings::effective_relay_url() const {
  // A blank or non-UTF-8 variable falls through to the stored setting, while one with text
  // overrides it.
  if (auto v = env_text("TAVRIN_RELAY_URL"); v && !unicode::trim(*v).empty()) return normalize_relay_url(*v);
  if (!relay_url) return std::nullopt;
  return normalize_relay_url(*relay_url);
}

std::optional<std::string> default_relay_url() {
  auto v = env_text("TAVRIN_DEFAULT_RELAY_URL");
  if (!v) return std::nullopt;
  return normalize_relay_url(*v);
}

std::optional<std::string> dev_relay_url() {
  auto v = env_text("TAVRIN_DEV");
  // Unset, empty and "0" mean off; other valid text, even "false", means on.
  if (!v || v->empty() || *v == "0") return std::nullopt;
  const auto ip = lan_ip();
  return fmt::format("http://{}:{}", ip ? ip->to_string() : std::string("127.0.0.1"), kDevRelayPort);
}

// ---- lan_ip ----

std::string Ipv4::to_string() const {
  return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

std::optional<Ipv4> pick_lan_ip(const std::vector<InterfaceAddress>& interfaces) {
  static constexpr std::string_view kSkipped[] = {"utun", "tun", "tap", "wg", "zt", "bridge",
                                                  "docker", "vmnet", "awdl", "llw", "ipsec", "ppp"};
  std::vector<std::pair<int, std::uint32_t>> found;
  for (const auto& i : interfaces) {
    const std::uint32_t a = i.address.value;
    if (a == 0 || (a >> 24) == 127 || (a >> 16) == ((169u << 8) | 254u)) continue;
    std::string name = i.name;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Names match by prefix after lowercasing, so "tun" covers "tun0" and "docker" covers
    // "docker0".
    const bool skipped = std::any_of(std::begin(kSkipped), std::end(kSkipped),
                                     [&](std::string_view p) { return name.starts_with(p); });
    if (skipped) continue;
    found.emplace_back(is_private(a) ? 0 : 1, a);
  }
  if (found.empty()) return std::nullopt;
  std::stable_sort(found.begin(), found.end());
  return Ipv4{found.front().second};
}

std::optional<Ipv4> lan_ip() {
  std::vector<InterfaceAddress> list;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) == 0) {
    for (ifaddrs* i = head; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      list.push_back({i->ifa_name, Ipv4{ntohl(sin->sin_addr.s_addr)}});
    }
    ::freeifaddrs(head);
  }
  // The probe runs only when no listed interface qualifies; it can return an address that
  // pick_lan_ip left out, such as that of a tunnel.
  if (auto ip = pick_lan_ip(list)) return ip;
  return probe_lan_ip();
}

// ---- clocks ----

double now_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) return 0.0;
  // A present-day nanosecond count exceeds 2^53, beyond which a double cannot hold every integer,
  // so whole seconds and remainder are converted apart and rounding is left to the sum.
  return double(ns / 1'000'000'000) + double(ns % 1'000'000'000) / 1e9;
}

std::int64_t now_unix() { return static_cast<std::int64_t>(std::trunc(now_secs())); }

// ---- private files ----

std::filesystem::path private_temp_path(const std::filesystem::path& target, std::uint64_t n) {
  // Stays in the target's folder, since a rename must remain within one file system. With process
  // 42 and n = 3, settings.json gives settings.tmp-42-3: the extension is replaced, not extended.
  std::filesystem::path tmp = target;
  tmp.replace_extension(fmt::format("tmp-{}-{}", ::getpid(), n));
  return tmp;
}

namespace {

namespace beneath = tavrin_platform::beneath;

// `path` as a path beneath `root`: "." for root itself; none when it is
// not inside root.
std::optional<std::filesystem::path> relative_beneath(const std::filesystem::path& root,
                                                      const std::filesystem::path& path) {
  const std::filesystem::path base = root.empty() ? std::filesystem::path(".") : root;
  const std::filesystem::path inside = path.empty() ? std::filesystem::path(".") : path;
  // Compares text only and never looks at the disk: for root /a/b, path /a/b/c gives "c", while
  // /a/x gives "../x" and is refused. An empty result means the two cannot be related, for
  // instance one absolute and one relative.
  const std::filesystem::path rel = inside.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

Error outside(const std::filesystem::path& root, const std::filesystem::path& path) {
  return Error{fmt::format("{} is not inside {}", path.string(), root.string())};
}

}  // namespace

// On success the file is complete and flushed to disk; on an error the descriptor is closed, but a
// partial file can remain under the name.
Result<void> write_private_file_at(const beneath::Dir& dir, const std::string& name, std::string_view text) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL;
  const std::filesystem::path shown = dir.path() / name;
  int fd = dir.open_at(name, kFlags, 0600);
  // O_EXCL refuses a name that exists, including a link. The leftover is unlinked, not opened, and
  // creation is tried just once more.
  if (fd < 0 && errno == EEXIST && ::unlinkat(dir.fd(), name.c_str(), 0) == 0) fd = dir.open_at(name, kFlags, 0600);
  if (fd < 0) return io_error("create", shown, errno);

  auto fail = [&](std::string_view what) {
    const int err = errno;
    ::close(fd);
    return io_error(what, shown, err);
  };
  // The umask may have taken bits away; the mode is exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail("set the permissions of");
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
    // simply repeated.
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0) return fail("flush");
  if (::close(fd) != 0) return io_error("write", shown, errno);
  return {};
}

Result<beneath::Dir> open_private_dir(const std::filesystem::path& root, const std::filesystem::path& dir) {
  const auto rel = relative_beneath(root, dir);
  if (!rel) return outside(root, dir);
  auto top = beneath::Dir::open_root(root.empty() ? std::filesystem::path(".") : root, true);
  if (!top) return top.error();
  return top->open_dir(*rel, true);
}

Result<void> write_private_text(const std::filesystem::path& root, const std::filesystem::path& path,
                                std::string_view text) {
  const std::uint64_t n = g_counter.fetch_add(1, std::memory_order_seq_cst);
  return write_private_text_via(root, path, private_temp_path(path, n), text);
}

Result<void> write_private_text(const std::filesystem::path& path, std::string_view text) {
  return write_private_text(path.parent_path(), path, text);
}

Result<void> write_private_text_via(const std::filesystem::path& root, const std::filesystem::path& path,
                                    const std::filesystem::path& tmp, std::string_view text) {
  // Readers see either the old file or the whole new one, because the data is flushed under the
  // temporary name before the rename puts it in place. Of tmp only the file name is used; the file
  // is created in path's folder.
  auto dir = open_private_dir(root, path.parent_path());
  if (!dir) return dir.error();
  const std::string name = path.filename().string();
  const std::string tmp_name = tmp.filename().string();
  // Owner-only from the first byte; never through a planted link.
  if (auto r = write_private_file_at(*dir, tmp_name, text); !r) return r;

  if (::renameat(dir->fd(), tmp_name.c_str(), dir->fd(), name.c_str()) != 0) return io_error("replace", path, errno);
  // Make the rename itself durable; the new file is in place either way.
  (void)::fsync(dir->fd());
  return {};
}

Result<void> write_private_text_via(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                    std::string_view text) {
  return write_private_text_via(path.parent_path(), path, tmp, text);
}

// Unlike write_private_text this never replaces a file: exists and unsupported are results for the
// caller to act on, not errors, and for both the temporary file is unlinked first.
Result<NewFile> place_new_private_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                       std::string_view bytes) {
  auto dir = open_private_dir(root, path.parent_path());
  if (!dir) return dir.error();
  const std::uint64_t n = g_counter.fetch_add(1, std::memory_order_seq_cst);
  const std::string tmp = private_temp_path(path, n).filename().string();
  const std::string name = path.filename().string();
  if (auto r = write_private_file_at(*dir, tmp, bytes); !r) {
    ::unlinkat(dir->fd(), tmp.c_str(), 0);
    return r.error();
  }
  // Whole on disk before it has the name: a crash never leaves a torn file
  // there. The name itself may be lost to a crash, which leaves no file,
  // as before the call.
  if (::renameat2(dir->fd(), tmp.c_str(), dir->fd(), name.c_str(), RENAME_NOREPLACE) == 0) return NewFile::placed;
  const int err = errno;
  ::unlinkat(dir->fd(), tmp.c_str(), 0);
  if (err == EEXIST) return NewFile::exists;
  // EINVAL: the file system cannot rename without replacing; ENOSYS: the
  // kernel lacks renameat2.
  if (err == EINVAL || err == ENOSYS) return NewFile::unsupported;
  return io_error("place", path, err);
}

Result<NewFile> place_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  return place_new_private_file(path.parent_path(), path, bytes);
}

Result<void> make_private(const std::filesystem::path& path) {
  // Through a descriptor of the thing itself: a link there is refused,
  // never followed to narrow whatever it points at.
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO from blocking the open; O_NOFOLLOW makes a link fail with ELOOP,
    // which gets its own message.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) return Error{beneath::link_message(path)};
  if (fd < 0) return io_error("set the permissions of", path, errno);
  const beneath::Fd held(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return io_error("read the metadata of", path, errno);
  if (::fchmod(fd, S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) return io_error("set the permissions of", path, errno);
  return {};
}

Result<void> create_private_dir(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Each missing level is made owner-only as it is created, so no folder
  // on the way is ever open to others, not even for a moment.
  auto dir = open_private_dir(root, path);
  if (!dir) return dir.error();
  // Also narrows a folder that already existed with a wider mode.
  return dir->set_mode(0700);
}

Result<void> create_private_dir(const std::filesystem::path& path) {
  auto dir = beneath::Dir::open_root(path, true);
  if (!dir) return dir.error();
  return dir->set_mode(0700);
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open itself from waiting (a FIFO without a writer
  // would hang start-up); it changes nothing for a regular file.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error("read", path, errno);
  struct stat st;
  // The type is checked on the open descriptor, so the check and the read concern the same file
  // even if the path changes in between.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return io_error("read", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return io_error("read", path, EISDIR);
    return Error{fmt::format("Could not read {}: Not a regular file", path.string())};
  }
  std::string out;
  // Sized up front so that a secret is not left behind in grown buffers.
  if (st.st_size > 0 && st.st_size < (1 << 26)) out.reserve(std::size_t(st.st_size) + 1);
  const int err = tavrin_platform::read_to_end(fd, out, /*wipe=*/true);
  ::close(fd);
  if (err != 0) {
    keys::wipe(out);
    return io_error("read", path, err);
  }
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path);
  if (text) return std::move(*text);
  // A missing or unreadable file counts as absent without a word; a FIFO or
  // device put in a file's place is worth telling the user about.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    tavrin_platform::log::warn("tavrin::config", "ignoring a file that is not a regular file",
                               {{"error", text.message()}});
  return std::nullopt;
}

std::optional<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path, std::string_view why) {
  const std::string stem = path.filename().string() + ".damaged-" + std::to_string(now_unix());
  // link then unlink: a link never replaces a name already taken, so an
  // earlier damaged copy is never lost to this one.
  std::filesystem::path aside;
  int err = 0;
  for (int n = 1; n < 1000; ++n) {
    // The first try carries no number: settings.json.damaged-1700000000, then the same with -2,
    // and so on up to -999.
    aside = path.parent_path() / (n == 1 ? stem : stem + "-" + std::to_string(n));
    if (::link(path.c_str(), aside.c_str()) == 0) {
      err = 0;
      break;
    }
    err = errno;
    // Only a taken name is worth another try; other errors would just repeat. After 999 taken
    // names EEXIST remains and counts as failure.
    if (err != EEXIST) break;
  }
  if (err == 0 && ::unlink(path.c_str()) != 0) err = errno;
  if (err != 0) {
    tavrin_platform::log::error("tavrin::config", "a damaged file could not be set aside",
                                {{"file", path.string()}, {"reason", std::string(why)}, {"error", std::strerror(err)}});
    return std::nullopt;
  }
  struct stat st;
  // A symbolic link that was set aside is left alone, because chmod would follow it and change the
  // target.
  if (::lstat(aside.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) (void)::chmod(aside.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600);
  tavrin_platform::log::error("tavrin::config", "a damaged file was set aside; it reads as missing",
                              {{"file", path.string()}, {"reason", std::string(why)}, {"kept_as", aside.string()}});
  return aside;
}

// ---- Settings ----

Settings Settings::load(const std::filesystem::path& home) {
  // A damaged file is set aside and logged like a key file: saving the
  // defaults over it later would lose what the user had set, unsaid.
  return read_key_file<Settings>(home / "settings.json").value_or(Settings{});
}

Result<void> Settings::save(const Settings& settings, const std::filesystem::path& home) {
  return write_json_private(home / "settings.json", settings);
}


const tavrin_platform::record::Spec<Settings>& Settings::record_spec() {
  namespace rec = tavrin_platform::record;
  // Allocated and never freed, so the reference stays valid for code that still runs while statics
  // are destroyed at exit.
  static const auto& spec = *new auto(rec::Spec<Settings>::record("Settings")
                               .no_array_form()
                               .optional("relay_url", &Settings::relay_url, rec::Emit::NullWhenAbsent)
                               .optional("marketplace_url", &Settings::marketplace_url)
                               .optional("github_client_id", &Settings::github_client_id));
  return spec;
}

}  // namespace tavrin::config
