/*
 * Parses JSON text under a nesting limit, writes it compact or indented, and converts between the
 * sorted and the insertion-ordered form. Parsing feeds a DOM builder that counts open containers
 * and reports bad text as JsonError. Conversion walks a value recursively, rebuilding containers
 * and copying scalars; sorted output converts first and then dumps.
 */
#include "platform/json.hpp"

namespace tavrin_platform {
namespace {

// The DOM builder with a nesting limit.
template <class J>
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  DepthLimitedSax(J& root, std::size_t max_depth) : Base(root, true), max_depth_(max_depth) {}

  // The parser is a template over its handler type, so these members hide the base's without being
  // virtual. With a limit of 2, [[1]] passes and the third bracket of [[[1]]] throws before the
  // base adds that array.
  bool start_object(std::size_t n) {
    if (++depth_ > max_depth_) throw JsonError("JSON nesting too deep");
    return Base::start_object(n);
  }
  bool end_object() {
    // Gives the level back, so siblings do not add up: [[],[]] peaks at 2.
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > max_depth_) throw JsonError("JSON nesting too deep");
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t pos, const std::string& tok, const nlohmann::detail::exception& ex) {
    (void)pos;
    (void)tok;
    // Numbers too large for a double, such as 1e999, end here as well as syntax errors.
    throw JsonError(ex.what());
  }

 private:
  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

template <class J>
J parse_impl(std::string_view text, std::size_t max_depth) {
  J root;
  DepthLimitedSax<J> sax(root, max_depth);
  // The final `true` makes trailing text an error, so `1 2` fails; empty text fails too.
  J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  return root;
}

// Null takes the default branch and stays null. An object or array would also come out as null, so
// callers must handle containers first.
template <class To, class From>
To convert_scalar(const From& j) {
  switch (j.type()) {
    case From::value_t::string: return To(j.template get_ref<const std::string&>());
    case From::value_t::boolean: return To(j.template get<bool>());
    case From::value_t::number_integer: return To(j.template get<std::int64_t>());
    // Separate from the signed case so that 18446744073709551615 keeps its value.
    case From::value_t::number_unsigned: return To(j.template get<std::uint64_t>());
    case From::value_t::number_float: return To(j.template get<double>());
    case From::value_t::binary: return To::binary(j.get_binary());
    case From::value_t::discarded: return To(To::value_t::discarded);
    default: return To();
  }
}

}  // namespace

Json parse_json(std::string_view text, std::size_t max_depth) { return parse_impl<Json>(text, max_depth); }

OrderedJson parse_ordered_json(std::string_view text, std::size_t max_depth) {
  return parse_impl<OrderedJson>(text, max_depth);
}

// The text `null` gives an ordinary null, so callers must test is_discarded() to recognise a
// failure.
Json try_parse_json(std::string_view text, std::size_t max_depth) {
  try {
    return parse_json(text, max_depth);
  } catch (const std::exception&) {
    return Json(Json::value_t::discarded);
  }
}

std::string to_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string to_compact(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string to_pretty(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}
std::string to_pretty(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

Json to_sorted(const OrderedJson& j) {
  switch (j.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      // Json's object sorts on insertion: {"b":1,"a":2} becomes {"a":2,"b":1}. Arrays keep their
      // order.
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = to_sorted(it.value());
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      for (const auto& v : j) out.push_back(to_sorted(v));
      return out;
    }
    default:
      return convert_scalar<Json>(j);
  }
}

OrderedJson to_ordered(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      // Insertion follows the sorted walk, so keys end up ascending; an order lost in to_sorted
      // does not come back.
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = to_ordered(it.value());
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& v : j) out.push_back(to_ordered(v));
      return out;
    }
    default:
      return convert_scalar<OrderedJson>(j);
  }
}

std::string to_sorted_compact(const OrderedJson& j) { return to_compact(to_sorted(j)); }

}  // namespace tavrin_platform
