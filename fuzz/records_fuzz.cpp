// The strict reader and writer of records, over any text: a chat message
// (the record most often read from outside) and any JSON value. What reads
// writes back as text that reads as the same record; the sorted copy of a
// text, when it can be made, is the text the sorted writer gives.
#include "cli/model/message.hpp"
#include "fuzz_support.hpp"
#include "platform/record.hpp"

namespace rec = tavrin_platform::record;
using tavrin::model::Message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavrin_fuzz::text_of(data, size);
  try {
    (void)rec::to_json(rec::parse(text));
  } catch (const rec::Error& e) {
    tavrin_fuzz::refused(e);
  }
  std::optional<Message> message;
  try {
    message = rec::from_text<Message>(text);
  } catch (const rec::Error& e) {
    tavrin_fuzz::refused(e);
  }
  std::string sorted;
  const bool copied = rec::append_sorted_copy<Message>(sorted, text);
  if (!message) {
    tavrin_fuzz::require(!copied, "no sorted copy of a text that does not read");
    return 0;
  }
  const std::string written = rec::to_text(*message);
  Message again;
  try {
    again = rec::from_text<Message>(written);
  } catch (const rec::Error&) {
    tavrin_fuzz::violated("what was written reads again");
  }
  tavrin_fuzz::require(again == *message, "what was written reads as the same message");
  tavrin_fuzz::require(rec::to_text(again) == written, "writing again gives the same text");
  if (copied) tavrin_fuzz::require(sorted == rec::to_sorted_text(*message), "the sorted copy is the sorted text");
  return 0;
}
