/*
 * Sorts an argument list into options and operands in one left-to-right pass, driven wholly by the
 * caller's table. Long names are resolved through find_long, short clusters letter by letter
 * against the table's three character sets. The first unknown option, disallowed long option or
 * missing value discards everything read so far, so a caller never sees a partial result.
 */
#include "cli/local_review/tool_options.hpp"

namespace tavrin::local_review {
namespace {

const LongOption* find_long(const OptionTable& table, std::string_view name) {
  // Exact names go first: with "color" and "color-words" in the table, "color" would otherwise
  // count as ambiguous.
  for (const LongOption& o : table.longs)
    if (o.name == name) return &o;
  if (!table.abbreviations) return nullptr;
  const LongOption* hit = nullptr;
  for (const LongOption& o : table.longs) {
    if (o.name.substr(0, name.size()) != name) continue;
    if (hit) return nullptr;  // ambiguous: the tool refuses it, and so do we
    hit = &o;
  }
  return hit;
}

bool contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

}  // namespace

std::optional<ReadOptions> read_options(const OptionTable& table, std::span<const std::string> args) {
  ReadOptions out;
  bool options_over = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument are operands too.
    if (options_over || a.size() < 2 || a[0] != '-') {
      out.operands.push_back(a);
      if (!table.options_anywhere) options_over = true;
      continue;
    }
    if (a == "--") {
      options_over = true;
      continue;
    }
    if (a[1] == '-') {
      const std::size_t eq = a.find('=');
      // For "--color=auto", eq is 7, so the name is the 5 characters from index 2.
      const std::string_view name = std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const LongOption* o = find_long(table, name);
      if (!o || !o->allowed) return std::nullopt;
      // Recorded under the short name where there is one, so both spellings look alike to the
      // caller.
      ReadOptions::Given g{o->short_name ? std::string(1, o->short_name) : std::string(o->name), std::nullopt};
      if (eq != std::string::npos) {
        if (o->value == LongOption::Value::none || o->value == LongOption::Value::two) return std::nullopt;
        g.value = a.substr(eq + 1);
      } else if (o->value == LongOption::Value::required) {
        if (i + 1 >= args.size()) return std::nullopt;
        g.value = args[++i];
      } else if (o->value == LongOption::Value::two) {
        if (i + 2 >= args.size()) return std::nullopt;
        // Both values are folded into one: "n" and "1" become "n=1".
        g.value = args[i + 1] + "=" + args[i + 2];
        i += 2;
      }
      out.options.push_back(std::move(g));
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (contains(table.flags, c)) {
        out.options.push_back({std::string(1, c), std::nullopt});
      } else if (contains(table.with_value, c)) {
        // The rest of the cluster is the value: with x a flag and n taking a value, "-xn5" gives
        // x, then n with "5".
        if (k + 1 < a.size()) {
          out.options.push_back({std::string(1, c), a.substr(k + 1)});
        } else {
          if (i + 1 >= args.size()) return std::nullopt;
          out.options.push_back({std::string(1, c), args[++i]});
        }
        break;
      } else if (contains(table.optional_value, c)) {
        // The next argument is never consumed here; it is read on its own.
        out.options.push_back({std::string(1, c), k + 1 < a.size() ? std::optional(a.substr(k + 1)) : std::nullopt});
        break;
      } else {
        return std::nullopt;
      }
    }
  }
  return out;
}

}  // namespace tavrin::local_review
