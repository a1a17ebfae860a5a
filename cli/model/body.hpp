// Message bodies and the two records that travel inside them: attached
// files and the shell command a tool card follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/record.hpp"

namespace tavrin::model {

using tavrin_platform::Json;

// Carries the description of a file, not its bytes; id, name, mime and size are required by the
// spec.
struct Attachment {
  std::string id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  // Width and height are separate optionals and nothing here ties one to the other, so check both
  // before computing with them.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  bool operator==(const Attachment&) const = default;
  static const tavrin_platform::record::Spec<Attachment>& record_spec();
};

// The state, outcome and decision are free strings, so the compiler catches neither a misspelt
// value nor an unhandled one. An absent optional differs from an empty string, also in
// comparisons.
struct CommandRun {
  std::optional<std::string> session_id;
  std::string command;
  std::string state;
  std::optional<std::string> prompt;
  bool handed_over = false;
  std::optional<std::string> output;
  std::optional<std::string> outcome;
  std::optional<std::string> device;
  std::optional<std::string> reason;
  std::optional<std::string> rule;
  std::optional<std::string> decision;

  bool operator==(const CommandRun&) const = default;
  static const tavrin_platform::record::Spec<CommandRun>& record_spec();
};

// Wraps the variant in a struct so that the union spec, the equality and the text factory have a
// type to belong to. Each nested struct brings its own record_spec, which the union needs.
struct Body {
  struct Text {
    std::string text;
    std::vector<Attachment> attachments;
    std::vector<std::string> mentions;
    bool operator==(const Text&) const = default;
    static const tavrin_platform::record::Spec<Text>& record_spec();
  };
  struct Tool {
    std::string name;
    std::string summary;
    std::string detail;
    bool is_running = false;
    std::string call_id;
    Json arguments;
    std::optional<std::string> result;
    bool is_error = false;
    std::optional<std::string> description;
    std::optional<std::string> target_bot_id;
    // Empty for a tool card that follows no shell command, so test it before reading the state of
    // the run.
    std::optional<CommandRun> run;
    bool operator==(const Tool&) const = default;
    static const tavrin_platform::record::Spec<Tool>& record_spec();
  };
  struct Handoff {
    std::string from;
    std::string to;
    std::string reason;
    bool operator==(const Handoff&) const = default;
    static const tavrin_platform::record::Spec<Handoff>& record_spec();
  };
  struct Notice {
    std::string text;
    std::optional<std::string> routine_id;
    bool operator==(const Notice&) const = default;
    static const tavrin_platform::record::Spec<Notice>& record_spec();
  };
  struct Permission {
    std::string plugin_id;
    std::string plugin_name;
    std::string tool;
    std::string summary;
    Json arguments;
    // A plain string here, while CommandRun's decision is optional: an unset one shows as an empty
    // string, not as absence.
    std::string decision;
    std::optional<std::string> reason;
    std::optional<std::string> rule;
    std::optional<std::string> command;
    std::optional<std::string> link;
    std::optional<std::string> code;
    bool operator==(const Permission&) const = default;
    static const tavrin_platform::record::Spec<Permission>& record_spec();
  };

  // Text comes first, so a default-constructed Body holds an empty Text. Putting another
  // alternative first would change that default.
  std::variant<Text, Tool, Handoff, Notice, Permission> value;

  // A text body without attachments or mentions.
  static Body text(std::string text);

  // Bodies holding different alternatives are unequal; otherwise the two held values are compared
  // field by field.
  bool operator==(const Body&) const = default;
  static const tavrin_platform::record::Union<Body>& record_spec();
};

}  // namespace tavrin::model
