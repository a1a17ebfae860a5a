// What an MCP server sends, over any bytes: the lines of a standard output
// and the events of an HTTP answer give the same messages however the
// bytes are cut, and the answer to a request is read from any message.
#include "fuzz_support.hpp"
#include "platform/mcp/framing.hpp"
#include "platform/mcp/jsonrpc.hpp"

namespace mcp = tavrin_platform::mcp;
using tavrin_platform::Json;

namespace {

template <class Reader>
std::vector<Json> read_all(std::string_view bytes, bool cut, bool& refused) {
  Reader reader;
  std::vector<Json> out;
  try {
    if (cut) {
      for (auto piece : tavrin_fuzz::pieces(bytes))
        for (auto& m : reader.push(piece)) out.push_back(std::move(m));
    } else {
      out = reader.push(bytes);
    }
  } catch (const mcp::McpError&) {
    refused = true;
  }
  return out;
}

void read_answers(const std::vector<Json>& messages) {
  for (const auto& m : messages) {
    for (const Json& id : {Json(1), Json("1"), Json(nullptr)}) (void)mcp::answers(m, id);
    try {
      (void)mcp::answer_result(m);
    } catch (const mcp::McpError& e) {
      tavrin_fuzz::refused(e);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = tavrin_fuzz::text_of(data, size);

  mcp::JsonLines whole_lines;
  const auto lines = whole_lines.push(bytes);
  mcp::JsonLines cut_lines;
  std::vector<Json> lines_cut;
  for (auto piece : tavrin_fuzz::pieces(bytes))
    for (auto& m : cut_lines.push(piece)) lines_cut.push_back(std::move(m));
  tavrin_fuzz::require(lines_cut == lines, "the lines of the pieces are those of the whole output");
  read_answers(lines);

  bool refused_whole = false, refused_cut = false;
  const auto events = read_all<mcp::EventMessages>(bytes, false, refused_whole);
  const auto events_cut = read_all<mcp::EventMessages>(bytes, true, refused_cut);
  if (!refused_whole && !refused_cut)
    tavrin_fuzz::require(events_cut == events, "the events of the pieces are those of the whole answer");
  read_answers(events);
  return 0;
}
