// What a relay blob holds once opened, over any text, for every kind of
// blob another Device sends (the first byte picks the kind): what reads
// writes back as text that reads as the same record, and writing it again
// gives the same text.
#include "cli/config/credentials.hpp"
#include "cli/model/auto_review.hpp"
#include "cli/model/job.hpp"
#include "cli/model/live_turn.hpp"
#include "cli/model/message.hpp"
#include "cli/model/request.hpp"
#include "cli/relay/crypto.hpp"
#include "fuzz_support.hpp"

namespace model = tavrin::model;

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto record = tavrin::crypto::read_record<T>(text);
  if (!record) return;
  const std::string written = tavrin::crypto::record_json(*record);
  auto again = tavrin::crypto::read_record<T>(written);
  tavrin_fuzz::require(again.ok(), "what was written reads again");
  tavrin_fuzz::require(*again == *record, "what was written reads as the same record");
  tavrin_fuzz::require(tavrin::crypto::record_json(*again) == written, "writing again gives the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = tavrin_fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 11) {
    case 0: round_trip<model::ChatBlob>(text); break;
    case 1: round_trip<model::RosterBlob>(text); break;
    case 2: round_trip<model::MachineBlob>(text); break;
    case 3: round_trip<tavrin::credentials::Credentials>(text); break;
    case 4: round_trip<model::Job>(text); break;
    case 5: round_trip<model::JobCancel>(text); break;
    case 6: round_trip<model::JobResult>(text); break;
    case 7: round_trip<model::Request>(text); break;
    case 8: round_trip<model::Response>(text); break;
    case 9: round_trip<model::PairRequest>(text); break;
    default: round_trip<model::PairReply>(text); break;
  }
  return 0;
}
