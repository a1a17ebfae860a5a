// Internal to the local store: a message's row columns and its decoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/local_store/message_rows.hpp"
#include "cli/model/message.hpp"
#include "platform/record.hpp"
#include "platform/unicode.hpp"

namespace tavrin::local_store {

// The derived columns and compact JSON of a message.
MessageColumns message_columns(const model::Message& message);
// The same from the message's JSON, already written (record::to_text).
MessageColumns message_columns(const model::Message& message, std::string json);

// Reads a stored message; a failure carries the context.
model::Message decode_message(std::string_view json, const char* context = "decoding stored message");

// Decodes every text; the first failure fails the whole list.
std::vector<model::Message> collect_messages(const std::vector<std::string>& texts);

}  // namespace tavrin::local_store
