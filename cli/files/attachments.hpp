// Attachment files: the copy of each attached file in the data directory's
// `files` folder (named by attachment id, owner-only), its description as an
// `Attachment`, its copy into a bot's working directory, what the model is
// shown for it, and its encrypted upload for the other Devices.
//
// Attachment ids come from peers too, and they become paths and relay
// addresses: an id that fails `valid_id` is never joined to a path and reads
// as a file that is not here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"
#include "cli/model/body.hpp"
#include "cli/model/keys.hpp"
#include "platform/record.hpp"
#include "platform/result.hpp"

namespace tavrin::files {

// The largest file that is stored (100 MB).
inline constexpr std::uint64_t kMaxFileBytes = 104857600;
// The largest image that is shown to a model as an image part (5 MB).
inline constexpr std::uint64_t kMaxImageBytes = 5242880;

// A file named by the app: `path` is required, the rest optional.
struct OutgoingFile {
  std::string path;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> mime;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  static const tavrin_platform::record::Spec<OutgoingFile>& record_spec();
};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// "att-" and 12 lowercase hex digits from 6 random bytes.
std::string new_id();
// "att-", 4 to 48 bytes, only ASCII letters, digits and "-".
bool valid_id(std::string_view id);
// The media type of a file name by its extension.
std::string mime_for(const std::string& name);
// "image/png", "image/jpeg", "image/gif" or "image/webp" by the file's
// signature; none for anything else.
std::optional<std::string> image_type(std::string_view bytes);
// Width and height from a PNG, GIF, WebP (VP8X) or JPEG header; every
// offset is checked against the bytes.
std::optional<PixelSize> pixel_size(std::string_view bytes);
// "1023 B", "2 KB", "1.0 MB".
std::string size_text(std::uint64_t size);
// A name that stays one plain file name inside a folder.
std::string safe_name(std::string_view name);

// What `store` takes: any file, or only an image by its bytes.
enum class Accept { any, image };

// Copies the file at `file.path` (whatever path the app names) into
// `<home>/files` under its attachment id and describes the copy. A given
// id that already holds other bytes is refused; one that holds the same
// bytes is kept as it is. With `Accept::image` the type comes from the
// bytes (PNG, JPEG, GIF, WebP) and anything else is refused before a byte
// is stored. `wrote`, when given, tells whether this call made the file.
tavrin_platform::Result<model::Attachment> store(const std::filesystem::path& home, const OutgoingFile& file,
                                                 Accept accept = Accept::any, bool* wrote = nullptr);

// `<home>/files/<id>`; none for an id that fails `valid_id`.
std::optional<std::filesystem::path> local_path(const std::filesystem::path& home, const std::string& id);
// Whether `<home>/files/<id>` is a regular file.
bool is_local(const std::filesystem::path& home, std::string_view id);
// Stores the bytes owner-only under the id unless a file is there already:
// true when this call made it, false when it held the same bytes; other
// bytes under the id are an error and stay as they are.
tavrin_platform::Result<bool> place_local(const std::filesystem::path& home, std::string_view id,
                                          std::string_view bytes);
// Writes the bytes owner-only through a temporary sibling, so that a file
// that is there is always whole.
tavrin_platform::Result<void> write_local(const std::filesystem::path& home, std::string_view id,
                                          std::string_view bytes);

// Whether `dir` is `<home>/workspaces` or a folder below it, by its text.
bool in_workspaces(const std::filesystem::path& home, const std::filesystem::path& dir);

// The attachment's copy in `<workdir>/attachments`, or none when the file is
// not here or cannot be copied. A file of the same name with other bytes is
// never replaced: the copy then goes to "<stem>-<id>.<ext>". Links are never
// followed.
std::optional<std::filesystem::path> materialize(const std::filesystem::path& home,
                                                 const model::Attachment& attachment,
                                                 const std::filesystem::path& workdir);

// What a model is shown for one attachment: a text line and, when `images`
// and the file is a small enough image, the image.
std::vector<tavrin_agent::types::ContentPart> content_parts(const std::filesystem::path& home,
                                                            const model::Attachment& attachment,
                                                            const std::filesystem::path& workdir, bool images);

// The local file of the attachment encrypted under `key` (the account key):
// the envelope its upload carries. On failure no plaintext copy is left.
tavrin_platform::Result<keys::Bytes> sealed_local(const std::filesystem::path& home, const keys::Key32& key,
                                                  const std::string& id);

}  // namespace tavrin::files
