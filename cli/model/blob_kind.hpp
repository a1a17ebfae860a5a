// The kinds of blob Devices exchange through the relay. Each name is at once
// the kind the relay stores, lists and routes a blob by (a "file" goes to
// the file endpoint) and, for blobs under the account key, the label the
// blob is encrypted with: a blob encrypted under one name opens only under
// the same name, so a misspelt kind shows up as a blob that fails to
// decrypt rather than as a wrong branch. Write the names from here only.
#pragma once

namespace tavrin::model::blob_kind {

// Encrypted under the account key, the name as the label.
inline constexpr char kRoster[] = "roster";            // bots, chats' metadata, routines, Auto-review
inline constexpr char kChat[] = "chat";                // one change to a chat's messages
inline constexpr char kMachine[] = "machine";          // a Device's record and its live turns
inline constexpr char kCredentials[] = "credentials";  // the providers' keys and tokens
inline constexpr char kFile[] = "file";                // an attachment's bytes

// Sealed to one Device's box key.
inline constexpr char kJob[] = "job";                // a bot turn for the Device that runs the bot
inline constexpr char kJobCancel[] = "job_cancel";   // stop a job sent before
inline constexpr char kJobResult[] = "job_result";   // a job's outcome, back to who sent it
inline constexpr char kRequest[] = "request";        // a question to another Device
inline constexpr char kResponse[] = "response";      // its answer
// Sealed to the identity's box key: the account key, for a restore.
inline constexpr char kKey[] = "key";

}  // namespace tavrin::model::blob_kind
