// The header of an attached file or an avatar, as any peer may send one:
// its image type by signature and its pixel size, every offset checked.
#include "cli/files/attachments.hpp"
#include "fuzz_support.hpp"

namespace files = tavrin::files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = tavrin_fuzz::text_of(data, size);
  (void)files::image_type(bytes);
  (void)files::pixel_size(bytes);
  const std::string name(bytes.substr(0, 255));
  (void)files::valid_id(name);
  const std::string safe = files::safe_name(name);
  tavrin_fuzz::require(safe.find('/') == std::string::npos && safe != "." && safe != "..",
                       "a safe name stays one file name");
  (void)files::mime_for(name);
  return 0;
}
