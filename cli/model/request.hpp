// Requests between the Devices of one identity, and the two pairing
// messages with which a Device joins.
#pragma once

#include <optional>
#include <string>

#include "cli/model/device.hpp"
#include "platform/json.hpp"

namespace tavrin::model {

// The id is what a Response carries back as its request_id. Equality compares each field,
// including the whole JSON body and the exact created_at.
struct Request {
  std::string id;
  std::string verb;
  std::string requested_by;
  tavrin_platform::Json body;
  double created_at = 0;
  bool operator==(const Request&) const = default;
  static const tavrin_platform::record::Spec<Request>& record_spec();
};

struct Response {
  std::string request_id;
  tavrin_platform::Json body;
  // Absent and empty differ: nullopt and "" compare unequal, so test for presence, not for text.
  std::optional<std::string> error;
  bool operator==(const Response&) const = default;
  static const tavrin_platform::record::Spec<Response>& record_spec();
};

struct PairRequest {
  std::string machine_pubkey;
  std::string box_pubkey;
  // A complete Device record nested in the message, so a change to Device's own record changes
  // this one too.
  Device device;
  bool operator==(const PairRequest&) const = default;
  static const tavrin_platform::record::Spec<PairRequest>& record_spec();
};

struct PairReply {
  std::string identity_pubkey;
  std::string content_pubkey;
  std::string account_dek;
  std::string relay_url;
  bool operator==(const PairReply&) const = default;
  static const tavrin_platform::record::Spec<PairReply>& record_spec();
};

}  // namespace tavrin::model
