// What the relay answers over HTTP and its sync socket: a reply's tree, its
// lists of blobs, group slots and machines, a ciphertext member, and a
// frame of the socket.
#include "cli/relay/replies.hpp"
#include "fuzz_support.hpp"

namespace relay = tavrin::relay;
namespace rec = tavrin_platform::record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavrin_fuzz::text_of(data, size);
  (void)relay::read_sync_frame(text);
  rec::Value tree = relay::parse_reply(text);
  (void)relay::read_list<relay::BlobIn>(relay::take_member(tree, "blobs"));
  std::string error;
  (void)relay::read_list<relay::GroupSlot>(relay::take_member(tree, "slots"), &error);
  (void)relay::read_list<relay::MachineIn>(relay::take_member(tree, "machines"));
  const auto reply = rec::to_json(std::move(tree));
  (void)relay::as_int64(relay::member(reply, "seq"));
  try {
    (void)relay::decode_optional(reply);
  } catch (const relay::RelayError& e) {
    tavrin_fuzz::refused(e);
  }
  return 0;
}
