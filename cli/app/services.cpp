#include "cli/app/services.hpp"

#include "cli/app/app.hpp"
#include "cli/crypto.hpp"
#include "agent/tools/bash_session.hpp"
#include "platform/unicode.hpp"

#include <algorithm>
#include <map>

namespace tavrin::sync {
tavrin_platform::Task<void> run(std::shared_ptr<app::App>) { co_return; }
}  // namespace tavrin::sync

namespace tavrin::files {

namespace rec = tavrin_platform::record;

namespace {

std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
std::uint32_t be16(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint32_t(std::uint8_t(b[at + 1]));
}
std::uint32_t le16(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8);
}
std::uint32_t le24(const std::string& b, std::size_t at) {
  return le16(b, at) | (std::uint32_t(std::uint8_t(b[at + 2])) << 16);
}

// Width and height from the header of a PNG, GIF, WebP (VP8X) or JPEG file.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pixel_size(const std::string& b) {
  const std::size_t len = b.size();
  if (len >= 24 && b.compare(0, 4, "\x89PNG") == 0) return std::make_pair(be32(b, 16), be32(b, 20));
  if (len >= 10 && b.compare(0, 4, "GIF8") == 0) return std::make_pair(le16(b, 6), le16(b, 8));
  if (len >= 30 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0 && b.compare(12, 4, "VP8X") == 0)
    return std::make_pair(1 + le24(b, 24), 1 + le24(b, 27));
  if (len >= 12 && std::uint8_t(b[0]) == 0xFF && std::uint8_t(b[1]) == 0xD8) {
    std::size_t i = 2;
    while (i + 9 < len) {
      if (std::uint8_t(b[i]) != 0xFF) {
        ++i;
        continue;
      }
      const std::uint8_t m = std::uint8_t(b[i + 1]);
      if ((m & 0xF0) == 0xC0 && m != 0xC4 && m != 0xC8 && m != 0xCC)
        return std::make_pair(be16(b, i + 7), be16(b, i + 5));
      const std::uint32_t n = be16(b, i + 2);
      i += n <= 2 ? 4 : 2 + n;
    }
  }
  return std::nullopt;
}

bool has_non_space(const std::string& text) { return !tavrin_platform::unicode::trim(text).empty(); }

}  // namespace

const rec::Spec<OutgoingFile>& OutgoingFile::record_spec() {
  static const auto spec = rec::Spec<OutgoingFile>::record("OutgoingFile")
                               .required("path", &OutgoingFile::path)
                               .optional("id", &OutgoingFile::id)
                               .optional("name", &OutgoingFile::name)
                               .optional("mime", &OutgoingFile::mime)
                               .optional("width", &OutgoingFile::width)
                               .optional("height", &OutgoingFile::height);
  return spec;
}

std::string mime_for(const std::string& name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"md", "text/markdown"},    {"markdown", "text/markdown"},   {"txt", "text/plain"},
      {"log", "text/plain"},      {"csv", "text/csv"},             {"htm", "text/html"},
      {"html", "text/html"},      {"json", "application/json"},   {"pdf", "application/pdf"},
      {"zip", "application/zip"}, {"png", "image/png"},            {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},     {"gif", "image/gif"},            {"webp", "image/webp"},
      {"heic", "image/heic"},     {"svg", "image/svg+xml"},        {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},       {"wav", "audio/wav"},            {"mp4", "video/mp4"},
      {"mov", "video/quicktime"}};
  const auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

tavrin_platform::Result<model::Attachment> store(app::App& app, const OutgoingFile& file) {
  namespace fs = std::filesystem;
  const fs::path source(file.path);
  std::error_code ec;
  const auto status = fs::status(source, ec);
  if (ec) return tavrin_platform::Error{ec.message()};
  if (!fs::is_regular_file(status)) return tavrin_platform::Error{file.path + " is not a file"};
  const auto size = fs::file_size(source, ec);
  if (ec) return tavrin_platform::Error{ec.message()};
  if (size > kMaxFileBytes) return tavrin_platform::Error{file.path + " is larger than 100 MB"};

  model::Attachment out;
  out.id = file.id && app::is_safe_attachment_id(*file.id) ? *file.id : "att-" + [] {
    std::string hex = model::uuid_v4();
    std::erase(hex, '-');
    return hex.substr(0, 12);
  }();
  if (file.name && has_non_space(*file.name)) {
    out.name = *file.name;
  } else {
    out.name = tavrin_platform::unicode::lossy_utf8(source.filename().string());
    if (out.name.empty()) out.name = "file";
  }
  out.mime = file.mime && file.mime->find('/') != std::string::npos ? *file.mime : mime_for(out.name);
  out.size = size;

  auto bytes = config::read_regular_file(source);
  if (!bytes) return bytes.error();
  const fs::path dir = app.config().home / "files";
  if (auto made = config::create_private_dir(dir); !made) return made.error();
  if (auto written = config::write_private_text(dir / out.id, *bytes); !written) return written.error();

  if (file.width && file.height) {
    out.width = file.width;
    out.height = file.height;
  } else if (out.mime.starts_with("image/")) {
    if (auto wh = pixel_size(*bytes)) {
      out.width = wh->first;
      out.height = wh->second;
    }
  }
  return out;
}

std::optional<std::filesystem::path> local_path(const std::filesystem::path& home, const std::string& id) {
  if (!app::is_safe_attachment_id(id)) return std::nullopt;
  return home / "files" / id;
}

bool is_local(app::App& app, const std::string& id) {
  auto path = local_path(app.config().home, id);
  std::error_code ec;
  return path && std::filesystem::is_regular_file(*path, ec);
}

tavrin_platform::Result<void> push_blob(app::App& app, const model::Attachment& attachment,
                                        const std::optional<std::string>& chat_id) {
  auto key = app.dek();
  if (!key) return tavrin_platform::Error{"This Device has no account key"};
  auto path = local_path(app.config().home, attachment.id);
  if (!path) return tavrin_platform::Error{"Not an attachment id: " + attachment.id};
  auto bytes = config::read_file(*path);
  if (!bytes) return tavrin_platform::Error{"Cannot read " + path->string()};
  auto ct = crypto::encrypt(*key, "file", *bytes);
  if (!ct) return ct.error();
  app.push_file_blob(attachment.id, chat_id, std::move(*ct));
  return {};
}

}  // namespace tavrin::files
