// Ready bots of the marketplace index: their records, reading with the
// exact messages, and the checks a template passes before it is listed.
#pragma once

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/record.hpp"
#include "platform/result.hpp"

namespace tavrin::marketplace {

std::string default_symbol();  // "sparkles"
std::string default_accent();  // "indigo"

struct RoutineTemplate {
  std::string name;
  std::string schedule;  // in the routine schedule grammar
  std::string prompt;
  bool operator==(const RoutineTemplate&) const = default;
};

struct BotTemplate {
  std::string id;
  std::string name;
  std::string summary;
  std::string description;
  std::string symbol_name = default_symbol();
  std::string accent = default_accent();
  std::string category;
  bool featured = false;
  std::string author;
  std::vector<std::string> plugins;  // ids of marketplace plugins the bot uses
  std::vector<RoutineTemplate> routines;
  std::vector<std::string> memory;

  // Reads one element of the index's "bots" list ("Not a bot template:
  // {reader message}"), then checks the id form, the name and description,
  // and each routine's name, prompt and schedule.
  static tavrin_platform::Result<BotTemplate> parse(const tavrin_platform::Json& value);

  bool operator==(const BotTemplate&) const = default;
};

}  // namespace tavrin::marketplace

template <>
struct tavrin_platform::record::Codec<tavrin::marketplace::RoutineTemplate> {
  static tavrin::marketplace::RoutineTemplate read(Value& v, const Context& c);
  static void write(Writer& w, const tavrin::marketplace::RoutineTemplate& x);
};
template <>
struct tavrin_platform::record::Codec<tavrin::marketplace::BotTemplate> {
  static tavrin::marketplace::BotTemplate read(Value& v, const Context& c);
  static void write(Writer& w, const tavrin::marketplace::BotTemplate& x);
};
