// What the relay sends, read apart from the client that asks for it: the
// records of its replies, the tree of a reply with its members and lists,
// and the frames of the sync socket.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/model/keys.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"

namespace tavrin::relay {

using tavrin_platform::Json;

class RelayError : public std::runtime_error {
 public:
  explicit RelayError(std::string message, std::optional<std::uint16_t> status = std::nullopt)
      : std::runtime_error(message), message_(std::move(message)), status_(status) {}
  const std::string& message() const { return message_; }
  // The HTTP status when the relay answered with one.
  std::optional<std::uint16_t> status() const { return status_; }

 private:
  std::string message_;
  std::optional<std::uint16_t> status_;
};

// One blob as the relay lists it.
struct BlobIn {
  std::string id;
  std::string kind;
  std::optional<std::string> recipient_machine_pubkey;
  std::int64_t seq = 0;
  std::string ciphertext;  // base64url
  std::int64_t created_at = 0;
  static const tavrin_platform::record::Spec<BlobIn>& record_spec();
};

// One slot of a group page.
struct GroupSlot {
  std::int64_t place = 0;
  std::vector<BlobIn> blobs;
  static const tavrin_platform::record::Spec<GroupSlot>& record_spec();
};

// One machine of the identity.
struct MachineIn {
  std::string machine_pubkey;
  std::string box_pubkey;
  std::int64_t last_seen = 0;
  std::int64_t created_at = 0;
  bool online = false;
  static const tavrin_platform::record::Spec<MachineIn>& record_spec();
};

// Reads a relay reply's "ciphertext": the bytes, none when missing or not a
// text, or RelayError "bad ciphertext: {}".
std::optional<keys::Bytes> decode_optional(const Json& reply);

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> as_int64(const Json& j);

// The member `key` of a reply; null when the reply is no object or lacks it.
const Json& member(const Json& reply, const char* key);

// A reply as sent: every object member in order, a key given twice kept
// twice, so that the record readers can refuse it. A body that does not
// parse reads as null.
tavrin_platform::record::Value parse_reply(std::string_view text);

// The reply's member `key` (the last one when given twice, as in the JSON
// value of the reply), moved out; null when absent.
tavrin_platform::record::Value take_member(tavrin_platform::record::Value& reply, std::string_view key);

// A list of records; none (and the reader's message in `error`) when it
// does not read.
template <class T>
std::optional<std::vector<T>> read_list(tavrin_platform::record::Value list, std::string* error = nullptr) {
  namespace rec = tavrin_platform::record;
  try {
    const rec::Context context;
    return rec::Codec<std::vector<T>>::read(list, context);
  } catch (const rec::Error& e) {
    if (error) *error = e.message();
    return std::nullopt;
  }
}

// What a text frame of the sync socket announces: new blobs, or a change
// of the identity's machines. None for any other frame (not a JSON object,
// no text "type", a type not known here).
enum class SyncFrame { blobs, machines };
std::optional<SyncFrame> read_sync_frame(std::string_view text);

}  // namespace tavrin::relay
