// What the local server reads to learn which user holds the other end of a
// connection: the kernel's socket tables (as text) and its socket
// diagnostics replies (netlink messages). An input starting "d" is a reply
// to request 7, any other an opening byte and a table. Every row read
// takes text off the table, and a socket a process holds is found by its
// ends.
#include "cli/ws/peer_owner.hpp"
#include "fuzz_support.hpp"

namespace ws = tavrin::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rest = tavrin_fuzz::text_of(data + 1, size - 1);
  if (data[0] == 'd') {
    (void)ws::read_socket_diag(rest, 7);
    return 0;
  }
  std::string_view table = rest;
  for (;;) {
    const auto before = table.size();
    const auto row = ws::next_socket_row(table);
    if (!row) break;
    tavrin_fuzz::require(table.size() < before, "each row takes text off the table");
    if (row->inode != 0)
      tavrin_fuzz::require(ws::socket_owner(rest, row->local, row->remote).has_value(),
                           "a socket a process holds is found by its ends");
  }
  tavrin_fuzz::require(table.empty(), "the rows end where the table does");
  return 0;
}
