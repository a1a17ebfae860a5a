/*
 * Turns relay replies and socket frames into typed values. There are two routes: single fields of
 * a Json reply go through the lookup helpers, while lists keep their members as sent until the
 * record specs here give the reader their shape. On both routes a missing or misshapen part
 * becomes null or nullopt for the caller to test; ciphertext that is text but does not decode
 * throws instead.
 */
#include "cli/relay/replies.hpp"

namespace tavrin::relay {

namespace rec = tavrin_platform::record;

const rec::Spec<BlobIn>& BlobIn::record_spec() {
  // Built on the first call and deliberately never destroyed, so the returned reference stays
  // valid even while other statics are torn down at exit.
  static const auto& spec = *new auto(rec::Spec<BlobIn>::record("BlobIn")
                               .no_array_form()
                               .required("id", &BlobIn::id)
                               .required("kind", &BlobIn::kind)
                               .optional("recipient_machine_pubkey", &BlobIn::recipient_machine_pubkey)
                               .required("seq", &BlobIn::seq)
                               .required("ciphertext", &BlobIn::ciphertext)
                               .required("created_at", &BlobIn::created_at));
  return spec;
}

const rec::Spec<GroupSlot>& GroupSlot::record_spec() {
  static const auto& spec = *new auto(rec::Spec<GroupSlot>::record("GroupSlot")
                               .no_array_form()
                               .required("place", &GroupSlot::place)
                               .required("blobs", &GroupSlot::blobs));
  return spec;
}

const rec::Spec<MachineIn>& MachineIn::record_spec() {
  static const auto& spec = *new auto(rec::Spec<MachineIn>::record("MachineIn")
                               .no_array_form()
                               .required("machine_pubkey", &MachineIn::machine_pubkey)
                               .required("box_pubkey", &MachineIn::box_pubkey)
                               .required("last_seen", &MachineIn::last_seen)
                               .required("created_at", &MachineIn::created_at)
                               .defaulted("online", &MachineIn::online));
  return spec;
}

std::optional<keys::Bytes> decode_optional(const Json& reply) {
  const Json& c = member(reply, "ciphertext");
  if (!c.is_string()) return std::nullopt;
  auto bytes = keys::unb64(c.get<std::string>());
  if (!bytes) throw RelayError("bad ciphertext: " + bytes.message());
  return std::move(*bytes);
}

std::optional<std::int64_t> as_int64(const Json& j) {
  // The library counts unsigned numbers as integers too, so they are excluded here and
  // range-checked below: 9223372036854775807 converts, 9223372036854775808 gives nullopt, and so
  // does a float such as 1.0.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(j.get<std::uint64_t>());
  return std::nullopt;
}

const Json& member(const Json& reply, const char* key) {
  // One shared null lets a reference be returned when nothing is found. Otherwise the result
  // points into `reply`, which must outlive it.
  static const Json& null_value = *new Json();
  if (!reply.is_object()) return null_value;
  auto it = reply.find(key);
  return it == reply.end() ? null_value : *it;
}

rec::Value parse_reply(std::string_view text) {
  try {
    return rec::parse(text, tavrin_platform::kJsonMaxDepth);
  } catch (const rec::Error&) {
    return rec::Value{};
  }
}

rec::Value take_member(rec::Value& reply, std::string_view key) {
  if (reply.type != rec::Value::Type::Object) return rec::Value{};
  // Searching from the back makes the last duplicate win: {"a":1,"a":2} yields 2. The entry stays
  // in the list with a moved-from value, so take each key once.
  for (auto m = reply.members.rbegin(); m != reply.members.rend(); ++m)
    if (m->key == key) return std::move(m->value);
  return rec::Value{};
}

std::optional<SyncFrame> read_sync_frame(std::string_view text) {
  const auto value = tavrin_platform::try_parse_json(text);
  if (!value.is_object()) return std::nullopt;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  if (*type == "blobs") return SyncFrame::blobs;
  if (*type == "machines") return SyncFrame::machines;
  return std::nullopt;
}

}  // namespace tavrin::relay
