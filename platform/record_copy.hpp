// Copying a record's text through with its keys sorted, without reading it.
//
// A record's stored text is, most of the time, exactly what the record
// writer writes for the value it reads as. Such a text can go to a reader
// that wants every object's keys in sorted order (the order an in-memory
// Json keeps) by moving its members about, checking on the way that each
// piece is what the writer would have written: a text from an older writer
// (other keys, other key order, a number written another way, a default
// left out) fails the check and the caller reads and writes it the long
// way. The checks per value live beside each record codec (record.hpp);
// this is the machinery they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin_platform::record {

// The offset just past the compact JSON value that starts at `i` (strings,
// brackets and braces closed, nothing checked inside), or npos when none
// ends there.
std::size_t compact_value_end(std::string_view text, std::size_t i);

// One member of a compact object's text: its key as written between the
// quotes, and its value's text.
struct RawMember {
  std::string_view key;
  std::string_view value;
};

// The most members an object's text may have to be copied: a record's 64
// fields and a union's tag.
inline constexpr std::size_t kMaxCopiedMembers = 65;

// Room for the members of one split, left unset: a split sets each member
// it counts, and a table of 65 cleared for every object copied (2 KB, four
// times a message) took a tenth of a copy's time.
template <std::size_t N = kMaxCopiedMembers>
class MemberRoom {
 public:
  MemberRoom() {}
  RawMember* data() { return members_; }
  const RawMember& operator[](std::size_t i) const { return members_[i]; }

 private:
  union {
    RawMember members_[N];
  };
};

class SortedCopy {
 public:
  // Whether the copy may take alternative `alternative` of the union whose
  // table is `union_spec`: a caller that changes some alternatives of a
  // value after reading it turns those down and takes the long way.
  using Accept = bool (*)(const void* union_spec, std::size_t alternative);

  explicit SortedCopy(std::string& out, Accept accept = nullptr) : out_(out), accept_(accept) {}

  std::string& out() { return out_; }
  bool accepts(const void* union_spec, std::size_t alternative) const {
    return !accept_ || accept_(union_spec, alternative);
  }

  // Each appends `text` and returns true when it is the writer's text of
  // the value it reads as; false otherwise (`out` may then hold part of
  // it: the caller cuts it back).
  bool string(std::string_view text);
  bool boolean(std::string_view text);
  bool float64(std::string_view text);
  bool int64(std::string_view text);
  bool uint64(std::string_view text, std::uint64_t max);

  // Appends `"key":` for a key taken from a copied text.
  void key(std::string_view raw_key);

  // Splits a compact object's text into at most `max` members; false when
  // it is not one or has more.
  static bool members(std::string_view text, RawMember* out, std::size_t max, std::size_t& count);

  // Calls `item(text)` for each item of a compact array's text, appending
  // the brackets and commas between; false when it is not one or an item
  // fails.
  template <class F>
  bool items(std::string_view text, F&& item) {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
    out_.push_back('[');
    std::size_t i = 1;
    if (text.size() > 2) {
      for (;;) {
        const std::size_t end = compact_value_end(text, i);
        if (end == std::string_view::npos || end >= text.size()) return false;
        if (!item(text.substr(i, end - i))) return false;
        if (end + 1 == text.size()) break;
        if (text[end] != ',') return false;
        out_.push_back(',');
        i = end + 1;
      }
    }
    out_.push_back(']');
    return true;
  }

 private:
  std::string& out_;
  Accept accept_;
};

}  // namespace tavrin_platform::record
