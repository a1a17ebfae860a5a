// Strict reading and writing of plain records in their one JSON form.
//
// Reading goes in two steps. The text is first parsed into a `Value` tree
// that keeps every object member in order, duplicates included (a DOM such
// as nlohmann's would silently drop them), with a nesting limit. A record's
// field table (`Spec<T>`) then reads the tree: unknown keys are skipped, a
// known key given twice fails ("duplicate field `x`"), missing required keys
// fail in declared order ("missing field `x`"), null reads as absent only in
// optional fields, integer ranges are checked, and a record may also come as
// an array of its values in declared order. Tagged unions (`Union<T>`) find
// their tag anywhere in the object. Error texts follow the usual wording of
// serde-style readers ("invalid type: null, expected a string").
//
// The same field table writes the record: compact JSON, keys in declared
// order (or, for a writer that sorts keys, in the byte order of their text,
// as an in-memory Json holds them), optional fields left out when absent.
// Writing never fails; invalid UTF-8 in a text is written as U+FFFD. It
// also copies a record's text straight to its sorted-keys form when the
// text is exactly what it writes (`append_sorted_copy`).
//
// A type takes part by having `static const Spec<T>& record_spec()` (or
// `static const Union<T>& record_spec()` for a tagged union whose member
// `value` is a std::variant), or by specialising `Codec<T>`. The table is
// built once and never destroyed (`static const auto& spec = *new
// auto(...)`): a task still running while the process exits may read or
// write a record, and must never meet a table exit has destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/record_copy.hpp"

namespace tavrin_platform::record {

inline constexpr std::size_t kMaxDepth = 128;

// A reading failure: the message, and where in the text it arose (line and
// column 0 when the input was an in-memory value).
class Error : public std::runtime_error {
 public:
  Error(std::string message, std::size_t line = 0, std::size_t column = 0);
  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

// One parsed JSON value. Objects keep every member in source order.
class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  struct Member;

  Type type = Type::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Type::Int (always negative from text)
  std::uint64_t uint_value = 0;  // Type::Uint
  double float_value = 0;        // Type::Float
  std::string string;
  std::vector<Value> items;
  std::vector<Member> members;
  std::size_t end = 0;  // offset just past the value in its source text

  bool is_null() const { return type == Type::Null; }
};

struct Value::Member {
  std::string key;
  Value value;
  std::size_t key_end = 0;  // offset just past the key
};

// Parses one JSON document; only white space may follow it ("trailing
// characters" otherwise). Throws Error.
Value parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// Converts an in-memory JSON value (no positions).
Value from_json(const Json& j, std::size_t max_depth = kMaxDepth);
// Converts a tree back to a JSON value; a key given twice keeps its last value.
Json to_json(Value&& v);

// Where a value being read came from; turns offsets into line and column.
class Context {
 public:
  Context() = default;
  explicit Context(std::string_view source) : source_(source), has_source_(true) {}
  [[noreturn]] void fail(std::string message, std::size_t offset) const;
  [[noreturn]] void invalid_type(const Value& v, std::string_view expected) const;
  [[noreturn]] void invalid_value(const Value& v, std::string_view expected) const;
  // Whether the value was parsed from text (so errors carry a position).
  bool has_source() const { return has_source_; }

 private:
  std::string_view source_;
  bool has_source_ = false;
};

// How a value shows in an error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Value& v);
// The shortest text that reads back as the same double, with ".0" added
// when it would otherwise look like an integer.
std::string format_double(double d);

// Compact (indent < 0) or indented JSON text. A writer that sorts keys
// writes every record's and union's keys in byte order, and an OrderedJson's
// too: the text of the record's `to_value`, without building it.
class Writer {
 public:
  explicit Writer(int indent = -1, bool sort_keys = false) : indent_(indent), sort_keys_(sort_keys) {}

  bool sorts_keys() const { return sort_keys_; }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void int64(std::int64_t n);
  void uint64(std::uint64_t n);
  void float64(double d);  // non-finite numbers are written as null
  void json(const Json& j);
  void json(const OrderedJson& j);
  // A value already written in this writer's form (compact, keys in declared
  // order): copied as it is, so a text written once can go out again.
  void raw(std::string_view written);

  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline();
  template <class J>
  void json_impl(const J& j);

  std::string out_;
  std::vector<bool> has_items_;
  bool after_key_ = false;
  int indent_;
  bool sort_keys_;
};

template <class T, class Enable = void>
struct Codec;

template <class T>
concept HasRecordSpec = requires { T::record_spec(); };

// Codec<E>::copy_sorted where E has one (see append_sorted_copy); false, the
// long way, for a type without (a Json value, a map).
template <class E>
bool copy_sorted_value(SortedCopy& c, std::string_view text) {
  if constexpr (requires { Codec<E>::copy_sorted(c, text); }) {
    return Codec<E>::copy_sorted(c, text);
  } else {
    return false;
  }
}

// ---- field tables -------------------------------------------------------

// What a missing key means.
enum class Presence : std::uint8_t {
  Required,  // "missing field `x`"; null is a type error
  Default,   // keeps the value of a default-constructed record; null is a type error
  Optional,  // std::optional: missing or null is absent
};

// When a field is written.
enum class Emit : std::uint8_t {
  Always,
  WhenPresent,     // optional: left out when absent
  NullWhenAbsent,  // optional: written as null when absent
  WhenNonEmpty,    // a list or text: left out when empty
  WhenTrue,        // a bool: left out when false
};

template <class T>
class Spec {
 public:
  // A plain record: errors name it "struct {name}".
  static Spec record(std::string name) { return Spec("struct " + name, name); }
  // The data of a union variant: "struct variant {name}".
  static Spec variant(std::string name) { return Spec("struct variant " + name, name); }

  // The record reads from an object only, not from an array of its values.
  Spec&& no_array_form() && {
    array_form_ = false;
    return std::move(*this);
  }

  template <class M>
  Spec&& required(const char* key, M T::*member) && {
    add<M>(key, member, Presence::Required, Emit::Always);
    return std::move(*this);
  }
  template <class M>
  Spec&& defaulted(const char* key, M T::*member, Emit emit = Emit::Always) && {
    add<M>(key, member, Presence::Default, emit);
    return std::move(*this);
  }
  template <class M>
  Spec&& optional(const char* key, std::optional<M> T::*member, Emit emit = Emit::WhenPresent) && {
    add<std::optional<M>>(key, member, Presence::Optional, emit);
    return std::move(*this);
  }

  const std::string& expected() const { return expected_; }
  std::size_t size() const { return fields_.size(); }

  // Reads a whole record from an object or (where allowed) an array.
  void read(T& obj, Value& v, const Context& c) const {
    if (v.type == Value::Type::Object) {
      read_members(obj, v, c, nullptr);
    } else if (v.type == Value::Type::Array && array_form_) {
      read_items(obj, v, 0, c);
    } else {
      c.invalid_type(v, expected_);
    }
  }

  // Reads the fields from an object's members, skipping `skip` (a union's
  // tag member).
  void read_members(T& obj, Value& v, const Context& c, const Value::Member* skip) const {
    std::uint64_t seen = 0;
    for (auto& m : v.members) {
      if (&m == skip) continue;
      const int idx = find(m.key);
      if (idx < 0) continue;
      const std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit) c.fail("duplicate field `" + m.key + "`", m.key_end);
      seen |= bit;
      fields_[static_cast<std::size_t>(idx)]->read(obj, m.value, c);
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!(seen & (std::uint64_t{1} << i)) && fields_[i]->presence == Presence::Required) {
        c.fail("missing field `" + fields_[i]->key + "`", v.end);
      }
    }
  }

  // Reads the fields from an array's items, starting at item `first`.
  void read_items(T& obj, Value& v, std::size_t first, const Context& c) const {
    const std::size_t n = v.items.size() - first;
    if (n > fields_.size()) c.fail(length_error(n), v.end);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i < n) {
        fields_[i]->read(obj, v.items[first + i], c);
      } else if (fields_[i]->presence == Presence::Required) {
        c.fail(length_error(i), v.end);
      }
    }
  }

  void write(Writer& w, const T& obj) const {
    w.begin_object();
    write_fields(w, obj);
    w.end_object();
  }
  void write_fields(Writer& w, const T& obj) const {
    if (w.sorts_keys()) {
      for (const auto i : sorted_) fields_[i]->write(w, obj);
      return;
    }
    for (const auto& f : fields_) f->write(w, obj);
  }
  // The fields in sorted order with a union's tag (its key `tag`, its text
  // `name`) in its place among them; a field of the same key wins, as in a
  // Json read from the declared order's text.
  void write_fields_with_tag(Writer& w, const T& obj, const std::string& tag, const std::string& name) const {
    bool tag_written = false;
    bool clash = false;
    const std::size_t place = sorted_place(tag, clash);
    for (std::size_t k = 0; k <= sorted_.size(); ++k) {
      if (k == place && !clash && !tag_written) {
        w.key(tag);
        w.string(name);
        tag_written = true;
      }
      if (k < sorted_.size()) fields_[sorted_[k]]->write(w, obj);
    }
  }

  // How many keys sort before `key`; `clash` tells whether one is `key`.
  std::size_t sorted_place(const std::string& key, bool& clash) const {
    std::size_t place = 0;
    clash = false;
    for (const auto i : sorted_) {
      const int cmp = fields_[i]->key.compare(key);
      if (cmp < 0) ++place;
      if (cmp == 0) clash = true;
    }
    return place;
  }

  // Copies the record's object text `text` in sorted key order (see
  // append_sorted_copy).
  bool copy_sorted(SortedCopy& c, std::string_view text) const {
    MemberRoom<> members;
    std::size_t n = 0;
    if (!SortedCopy::members(text, members.data(), fields_.size(), n)) return false;
    return copy_members(c, members.data(), n, nullptr, 0);
  }

  // Copies the members of an object's text when they are the fields this
  // table writes, in its order; `tag` (a union's tag member, or null) goes
  // in sorted place `tag_place`.
  bool copy_members(SortedCopy& c, const RawMember* members, std::size_t n, const RawMember* tag,
                    std::size_t tag_place) const {
    // Which member holds each field, or kNone: set for every field below,
    // so the table is never cleared first.
    constexpr std::uint8_t kNone = 0xff;
    std::uint8_t member_of[64];
    std::size_t j = 0;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (j < n && members[j].key == fields_[i]->key) {
        member_of[i] = static_cast<std::uint8_t>(j++);
      } else if (!fields_[i]->left_out_by_default) {
        return false;  // the writer would have written it
      } else {
        member_of[i] = kNone;
      }
    }
    if (j != n) return false;  // a key of another writer, or one out of order
    auto& out = c.out();
    out.push_back('{');
    bool first = true;
    for (std::size_t k = 0; k <= sorted_.size(); ++k) {
      if (tag && k == tag_place) {
        if (!first) out.push_back(',');
        c.key(tag->key);
        out.append(tag->value);
        first = false;
      }
      if (k == sorted_.size()) break;
      const std::size_t i = sorted_[k];
      if (member_of[i] == kNone) continue;
      if (!first) out.push_back(',');
      first = false;
      c.key(fields_[i]->key);
      if (!fields_[i]->copy(c, members[member_of[i]].value)) return false;
    }
    out.push_back('}');
    return true;
  }

 private:
  struct Field {
    std::string key;
    Presence presence;
    Emit emit;
    // Whether the writer leaves the field out of a record whose field was
    // missing from its text (so its text may be missing it too).
    bool left_out_by_default = false;
    Field(std::string k, Presence p, Emit e) : key(std::move(k)), presence(p), emit(e) {}
    virtual ~Field() = default;
    virtual void read(T& obj, Value& v, const Context& c) const = 0;
    virtual void write(Writer& w, const T& obj) const = 0;
    // Appends the field's value text `v` when it is what write() writes
    // for the value it reads as.
    virtual bool copy(SortedCopy& c, std::string_view v) const = 0;
  };

  template <class M>
  struct FieldOf final : Field {
    M T::*member;
    FieldOf(std::string k, Presence p, Emit e, M T::*m) : Field(std::move(k), p, e), member(m) {}
    void read(T& obj, Value& v, const Context& c) const override {
      if constexpr (is_optional<M>::value) {
        if (v.is_null()) {
          (obj.*member).reset();
          return;
        }
        obj.*member = Codec<typename M::value_type>::read(v, c);
      } else {
        obj.*member = Codec<M>::read(v, c);
      }
    }
    void write(Writer& w, const T& obj) const override {
      const M& x = obj.*member;
      if constexpr (is_optional<M>::value) {
        if (!x) {
          if (this->emit == Emit::NullWhenAbsent) {
            w.key(this->key);
            w.null();
          }
          return;
        }
        w.key(this->key);
        Codec<typename M::value_type>::write(w, *x);
      } else {
        if constexpr (std::is_same_v<M, bool>) {
          if (this->emit == Emit::WhenTrue && !x) return;
        }
        if constexpr (requires { x.empty(); }) {
          if (this->emit == Emit::WhenNonEmpty && x.empty()) return;
        }
        w.key(this->key);
        Codec<M>::write(w, x);
      }
    }
    bool copy(SortedCopy& c, std::string_view v) const override {
      if constexpr (is_optional<M>::value) {
        if (v == "null") {
          // Reads as absent, which only this emit writes as null.
          if (this->emit != Emit::NullWhenAbsent) return false;
          c.out().append(v);
          return true;
        }
        return copy_sorted_value<typename M::value_type>(c, v);
      } else {
        if constexpr (std::is_same_v<M, bool>) {
          if (this->emit == Emit::WhenTrue && v != "true") return false;
        }
        if constexpr (requires(const M& x) { x.empty(); }) {
          if (this->emit == Emit::WhenNonEmpty && (v == "[]" || v == "\"\"" || v == "{}")) return false;
        }
        return copy_sorted_value<M>(c, v);
      }
    }
  };

  template <class X>
  struct is_optional : std::false_type {};
  template <class X>
  struct is_optional<std::optional<X>> : std::true_type {};

  Spec(std::string expected, std::string name) : expected_(std::move(expected)), name_(std::move(name)) {}

  template <class M>
  void add(const char* key, M T::*member, Presence p, Emit e) {
    if (fields_.size() >= 64) throw std::logic_error("a record has at most 64 fields");
    auto field = std::make_shared<FieldOf<M>>(key, p, e, member);
    if constexpr (std::is_default_constructible_v<T>) {
      // A missing key reads as a fresh record's value (a required one
      // fails): the field may be missing from a text the writer wrote
      // exactly when it writes nothing for that value.
      if (p != Presence::Required) {
        const T fresh{};
        Writer w;
        w.begin_object();
        field->write(w, fresh);
        field->left_out_by_default = w.out().size() == 1;
      }
    }
    // Kept in key order too, for writers that sort keys.
    std::size_t at = sorted_.size();
    while (at > 0 && fields_[sorted_[at - 1]]->key.compare(key) > 0) --at;
    sorted_.insert(sorted_.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(fields_.size()));
    fields_.push_back(std::move(field));
  }

  int find(const std::string& key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i]->key == key) return static_cast<int>(i);
    }
    return -1;
  }

  std::string length_error(std::size_t n) const {
    return "invalid length " + std::to_string(n) + ", expected " + expected_ + " with " +
           std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements");
  }

  std::string expected_;
  std::string name_;
  bool array_form_ = true;
  std::vector<std::shared_ptr<const Field>> fields_;
  std::vector<std::uint8_t> sorted_;  // field indices in key order
};

// "unknown variant `x`, expected ..." with the accepted names in order.
std::string unknown_variant(std::string_view name, const std::vector<std::string>& accepted);

// A tagged union: T has a member `value` of type std::variant<A...>; each
// alternative is registered in variant order with its tag text and field
// table. The tag is written first, then the variant's fields.
template <class T>
class Union {
 public:
  using Variant = decltype(T::value);

  Union(std::string name, std::string tag) : expected_("internally tagged enum " + std::move(name)), tag_(std::move(tag)) {}

  template <class A>
  Union&& alternative(const char* tag_value, const Spec<A>& spec) && {
    if (Variant(std::in_place_type<A>).index() != names_.size()) {
      throw std::logic_error("union alternatives must follow the variant's order");
    }
    names_.emplace_back(tag_value);
    alts_.push_back(std::make_shared<AltOf<A>>(&spec, tag_));
    return std::move(*this);
  }

  const std::string& expected() const { return expected_; }
  const std::string& tag() const { return tag_; }

  void read(T& obj, Value& v, const Context& c) const {
    if (v.type == Value::Type::Object) {
      const Value::Member* tag_member = nullptr;
      for (const auto& m : v.members) {
        if (m.key != tag_) continue;
        if (tag_member) c.fail("duplicate field `" + tag_ + "`", m.key_end);
        tag_member = &m;
      }
      if (!tag_member) c.fail("missing field `" + tag_ + "`", v.end);
      const std::size_t idx = variant_index(tag_member->value, c);
      alts_[idx]->read_object(obj, v, c, tag_member);
    } else if (v.type == Value::Type::Array) {
      if (v.items.empty()) c.fail("invalid length 0, expected tag", v.end);
      const std::size_t idx = variant_index(v.items[0], c);
      alts_[idx]->read_array(obj, v, c);
    } else {
      c.invalid_type(v, expected_);
    }
  }

  void write(Writer& w, const T& obj) const {
    const std::size_t idx = obj.value.index();
    w.begin_object();
    if (w.sorts_keys()) {
      alts_[idx]->write_sorted(w, obj, tag_, names_[idx]);
    } else {
      w.key(tag_);
      w.string(names_[idx]);
      alts_[idx]->write_fields(w, obj);
    }
    w.end_object();
  }

  // Copies the union's object text in sorted key order (see
  // append_sorted_copy): the tag first, naming an alternative the copy
  // accepts, then that alternative's fields.
  bool copy_sorted(SortedCopy& c, std::string_view text) const {
    MemberRoom<> room;
    RawMember* const members = room.data();
    std::size_t n = 0;
    if (!SortedCopy::members(text, members, kMaxCopiedMembers, n) || n == 0 || members[0].key != tag_) return false;
    const std::string_view tag = members[0].value;
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
    const std::string_view name = tag.substr(1, tag.size() - 2);
    for (std::size_t idx = 0; idx < names_.size(); ++idx) {
      if (names_[idx] != name) continue;
      if (!c.accepts(this, idx)) return false;
      return alts_[idx]->copy_members(c, members + 1, n - 1, members[0]);
    }
    return false;
  }

  const std::vector<std::string>& names() const { return names_; }

 private:
  struct Alt {
    virtual ~Alt() = default;
    virtual void read_object(T& obj, Value& v, const Context& c, const Value::Member* tag) const = 0;
    virtual void read_array(T& obj, Value& v, const Context& c) const = 0;
    virtual void write_fields(Writer& w, const T& obj) const = 0;
    virtual void write_sorted(Writer& w, const T& obj, const std::string& tag, const std::string& name) const = 0;
    virtual bool copy_members(SortedCopy& c, const RawMember* members, std::size_t n, const RawMember& tag) const = 0;
  };
  template <class A>
  struct AltOf final : Alt {
    const Spec<A>* spec;
    std::size_t tag_place = 0;  // where the tag sorts among the fields
    bool tag_clash = false;     // a field has the tag's key
    AltOf(const Spec<A>* s, const std::string& tag) : spec(s) { tag_place = s->sorted_place(tag, tag_clash); }
    void read_object(T& obj, Value& v, const Context& c, const Value::Member* tag) const override {
      A a{};
      spec->read_members(a, v, c, tag);
      obj.value = std::move(a);
    }
    void read_array(T& obj, Value& v, const Context& c) const override {
      A a{};
      if (spec->size() > 0) spec->read_items(a, v, 1, c);
      obj.value = std::move(a);
    }
    void write_fields(Writer& w, const T& obj) const override { spec->write_fields(w, std::get<A>(obj.value)); }
    void write_sorted(Writer& w, const T& obj, const std::string& tag, const std::string& name) const override {
      spec->write_fields_with_tag(w, std::get<A>(obj.value), tag, name);
    }
    bool copy_members(SortedCopy& c, const RawMember* members, std::size_t n, const RawMember& tag) const override {
      return !tag_clash && spec->copy_members(c, members, n, &tag, tag_place);
    }
  };

  std::size_t variant_index(const Value& tag, const Context& c) const {
    if (tag.type != Value::Type::String) c.invalid_type(tag, "variant identifier");
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == tag.string) return i;
    }
    c.fail(unknown_variant(tag.string, names_), tag.end);
  }

  std::string expected_;
  std::string tag_;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<const Alt>> alts_;
};

// ---- codecs ---------------------------------------------------------------

template <>
struct Codec<std::string> {
  static std::string read(Value& v, const Context& c) {
    if (v.type != Value::Type::String) c.invalid_type(v, "a string");
    return std::move(v.string);
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static bool copy_sorted(SortedCopy& c, std::string_view t) { return c.string(t); }
};

template <>
struct Codec<bool> {
  static bool read(Value& v, const Context& c) {
    if (v.type != Value::Type::Bool) c.invalid_type(v, "a boolean");
    return v.boolean;
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static bool copy_sorted(SortedCopy& c, std::string_view t) { return c.boolean(t); }
};

template <>
struct Codec<double> {
  static double read(Value& v, const Context& c) {
    switch (v.type) {
      case Value::Type::Float: return v.float_value;
      case Value::Type::Int: return static_cast<double>(v.int_value);
      case Value::Type::Uint: return static_cast<double>(v.uint_value);
      default: c.invalid_type(v, "f64");
    }
  }
  static void write(Writer& w, double d) { w.float64(d); }
  static bool copy_sorted(SortedCopy& c, std::string_view t) { return c.float64(t); }
};

template <>
struct Codec<std::int64_t> {
  static std::int64_t read(Value& v, const Context& c) {
    if (v.type == Value::Type::Int) return v.int_value;
    if (v.type == Value::Type::Uint) {
      if (v.uint_value > static_cast<std::uint64_t>(INT64_MAX)) c.invalid_value(v, "i64");
      return static_cast<std::int64_t>(v.uint_value);
    }
    c.invalid_type(v, "i64");
  }
  static void write(Writer& w, std::int64_t n) { w.int64(n); }
  static bool copy_sorted(SortedCopy& c, std::string_view t) { return c.int64(t); }
};

// Unsigned integers of 8 to 64 bits.
template <class U>
struct Codec<U, std::enable_if_t<std::is_unsigned_v<U> && !std::is_same_v<U, bool>>> {
  static U read(Value& v, const Context& c) {
    const char* name = sizeof(U) == 1 ? "u8" : sizeof(U) == 2 ? "u16" : sizeof(U) == 4 ? "u32" : "u64";
    if (v.type == Value::Type::Uint) {
      if (v.uint_value > static_cast<std::uint64_t>(static_cast<U>(-1))) c.invalid_value(v, name);
      return static_cast<U>(v.uint_value);
    }
    if (v.type == Value::Type::Int) c.invalid_value(v, name);
    c.invalid_type(v, name);
  }
  static void write(Writer& w, U n) { w.uint64(n); }
  static bool copy_sorted(SortedCopy& c, std::string_view t) { return c.uint64(t, static_cast<U>(-1)); }
};

// Any JSON value (null included).
template <>
struct Codec<Json> {
  static Json read(Value& v, const Context&) { return to_json(std::move(v)); }
  static void write(Writer& w, const Json& j) { w.json(j); }
};

template <class E>
struct Codec<std::vector<E>> {
  static std::vector<E> read(Value& v, const Context& c) {
    if (v.type != Value::Type::Array) c.invalid_type(v, "a sequence");
    std::vector<E> out;
    out.reserve(v.items.size());
    for (auto& item : v.items) out.push_back(Codec<E>::read(item, c));
    return out;
  }
  static void write(Writer& w, const std::vector<E>& xs) {
    w.begin_array();
    for (const auto& x : xs) Codec<E>::write(w, x);
    w.end_array();
  }
  static bool copy_sorted(SortedCopy& c, std::string_view t) {
    return c.items(t, [&](std::string_view item) { return copy_sorted_value<E>(c, item); });
  }
};

// A JSON object as a map sorted by key; a key given twice keeps its last
// value.
template <class V>
struct Codec<std::map<std::string, V>> {
  static std::map<std::string, V> read(Value& v, const Context& c) {
    if (v.type != Value::Type::Object) c.invalid_type(v, "a map");
    std::map<std::string, V> out;
    for (auto& m : v.members) out.insert_or_assign(std::move(m.key), Codec<V>::read(m.value, c));
    return out;
  }
  static void write(Writer& w, const std::map<std::string, V>& xs) {
    w.begin_object();
    for (const auto& [k, x] : xs) {
      w.key(k);
      Codec<V>::write(w, x);
    }
    w.end_object();
  }
};

// An optional value outside a record: null is absent, and absent is null.
template <class E>
struct Codec<std::optional<E>> {
  static std::optional<E> read(Value& v, const Context& c) {
    if (v.is_null()) return std::nullopt;
    return Codec<E>::read(v, c);
  }
  static void write(Writer& w, const std::optional<E>& x) {
    if (x) {
      Codec<E>::write(w, *x);
    } else {
      w.null();
    }
  }
  static bool copy_sorted(SortedCopy& c, std::string_view t) {
    if (t != "null") return copy_sorted_value<E>(c, t);
    c.out().append(t);
    return true;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<HasRecordSpec<T>>> {
  static T read(Value& v, const Context& c) {
    T obj{};
    T::record_spec().read(obj, v, c);
    return obj;
  }
  static void write(Writer& w, const T& x) { T::record_spec().write(w, x); }
  static bool copy_sorted(SortedCopy& c, std::string_view t) { return T::record_spec().copy_sorted(c, t); }
};

// ---- entry points -------------------------------------------------------

// Reads a record (or a list, or any type with a Codec) from JSON text or
// bytes; only white space may follow it. Throws Error.
template <class T>
T from_text(std::string_view text) {
  Value v = parse(text);
  const Context c(text);
  return Codec<T>::read(v, c);
}

// Reads from an in-memory JSON value. Throws Error.
template <class T>
T from_value(const Json& j) {
  Value v = from_json(j);
  const Context c;
  return Codec<T>::read(v, c);
}

// Like from_text, but reports a failure through `error` (the message with
// its position) instead of throwing.
template <class T>
std::optional<T> try_from_text(std::string_view text, std::string* error = nullptr) {
  try {
    return from_text<T>(text);
  } catch (const Error& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

// Compact JSON text, keys in declared order.
template <class T>
std::string to_text(const T& x) {
  Writer w;
  w.out().reserve(256);
  Codec<T>::write(w, x);
  return w.take();
}

// Compact JSON text with every object's keys in byte order: the text of
// `to_value(x)`, written without building it.
template <class T>
std::string to_sorted_text(const T& x) {
  Writer w(-1, true);
  w.out().reserve(256);
  Codec<T>::write(w, x);
  return w.take();
}

// Appends to `out` the text of `text` read as a T and written with every
// object's keys in byte order (the text `Writer::json` writes for the Json
// `parse_json(text)` makes), when `text` is exactly what `to_text` writes
// for the value it reads as; the text is copied through, moved about,
// never read into a value. False, and `out` as it was, for any other text
// (another writer's key order or numbers, a key this writer does not know,
// a value of a type with no copy, a union alternative `accept` turns
// down): read it and write it the long way.
template <class T>
bool append_sorted_copy(std::string& out, std::string_view text, SortedCopy::Accept accept = nullptr) {
  const std::size_t size = out.size();
  SortedCopy c(out, accept);
  if (Codec<T>::copy_sorted(c, text)) return true;
  out.resize(size);
  return false;
}

// Indented JSON text (two spaces a level, no final line feed).
template <class T>
std::string to_pretty_text(const T& x) {
  Writer w(2);
  Codec<T>::write(w, x);
  return w.take();
}

// An in-memory JSON value, whose objects list their keys sorted by name.
template <class T>
Json to_value(const T& x) {
  return parse_json(to_text(x), 100000);
}

// An in-memory JSON value that keeps the record's own key order.
template <class T>
OrderedJson to_ordered_value(const T& x) {
  return parse_ordered_json(to_text(x), 100000);
}

}  // namespace tavrin_platform::record
