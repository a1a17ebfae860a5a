/*
 * Speaks the client side of MCP over a Session: the opening handshake, tool listing and tool
 * calls. `connect` must complete first, as it alone here produces the Client whose session the
 * other methods use. Each method builds JSON parameters, awaits the session's answer and checks
 * its shape before copying it into typed results. Answers that lack an essential part raise
 * McpError, while optional parts of the wrong type are mostly ignored.
 */
#include "platform/mcp/client.hpp"

#include <array>
#include <set>

namespace tavrin_platform::mcp {

namespace {
// The server may answer the handshake with any of these, not just the revision that was proposed.
constexpr std::array<std::string_view, 4> kRevisions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// A non-object, a missing key and a value that is not a string all give nullopt, so callers cannot
// tell them apart.
std::optional<std::string> text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

bool supported_revision(std::string_view revision) {
  for (auto r : kRevisions)
    if (r == revision) return true;
  return false;
}

// The session stays in a local unique_ptr until the handshake is through, so a throw at any step
// destroys it and no half-connected Client gets out.
Task<std::shared_ptr<Client>> Client::connect(Executor ex, std::unique_ptr<Transport> transport,
                                              Implementation identity, CancellationToken token,
                                              std::optional<Clock::duration> limit, OnNotification on_notification) {
  auto session = std::make_unique<Session>(std::move(ex), std::move(transport), std::move(on_notification));
  Json params = {{"protocolVersion", std::string(kLatestRevision)},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", identity.name}, {"version", identity.version}}}};
  auto asking = session->request("initialize", std::move(params), token, limit);
  Json result = co_await std::move(asking);
  if (!result.is_object()) throw McpError("the server's handshake answer is not an object");
  ServerInfo info;
  auto revision = text_at(result, "protocolVersion");
  if (!revision) throw McpError("the server's handshake answer names no protocol version");
  if (!supported_revision(*revision))
    throw McpError("the server speaks MCP revision " + *revision + ", which this client does not");
  info.protocol_version = *revision;
  // A missing key becomes an empty object; a value that is present is kept whatever its type.
  info.server_info = result.value("serverInfo", Json::object());
  info.capabilities = result.value("capabilities", Json::object());
  info.instructions = text_at(result, "instructions");
  // Set before the notification goes out, so the transport already knows the agreed revision when
  // it sends that and everything later.
  session->transport().set_protocol_version(info.protocol_version);
  auto telling = session->notify("notifications/initialized", Json(), token);
  co_await std::move(telling);
  co_return std::shared_ptr<Client>(new Client(std::move(session), std::move(info)));
}

// Fetches one page; without a cursor the key is left out, which asks for the first page. A single
// entry without a name fails the whole page.
Task<ToolsPage> Client::list_tools(std::optional<std::string> cursor, CancellationToken token,
                                   std::optional<Clock::duration> limit) {
  Json params = Json::object();
  if (cursor) params["cursor"] = *cursor;
  auto asking = session_->request("tools/list", std::move(params), token, limit);
  Json result = co_await std::move(asking);
  if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array())
    throw McpError("the server's tool list is not a list");
  ToolsPage page;
  for (auto& entry : result["tools"]) {
    auto name = text_at(entry, "name");
    if (!name) throw McpError("the server listed a tool without a name");
    Tool t;
    t.name = *name;
    t.title = text_at(entry, "title");
    t.description = text_at(entry, "description");
    // Schemas and annotations that are not objects are skipped, and the tool is still listed.
    if (auto s = entry.find("inputSchema"); s != entry.end() && s->is_object()) t.input_schema = *s;
    if (auto s = entry.find("outputSchema"); s != entry.end() && s->is_object()) t.output_schema = *s;
    if (auto a = entry.find("annotations"); a != entry.end() && a->is_object()) t.annotations = *a;
    // Must come after the reads above, since the move empties the entry they copy from.
    t.raw = std::move(entry);
    page.tools.push_back(std::move(t));
  }
  page.next_cursor = text_at(result, "nextCursor");
  co_return page;
}

// `page_limit` applies to each request anew, so the whole listing may take that long per page.
// Cursors "a", "b", then none make three requests; "a", "b", "a" throws after the third page, and
// the tools gathered so far are lost.
Task<std::vector<Tool>> Client::list_all_tools(CancellationToken token, std::optional<Clock::duration> page_limit) {
  std::vector<Tool> all;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (;;) {
    auto listing = list_tools(cursor, token, page_limit);
    ToolsPage page = co_await std::move(listing);
    for (auto& t : page.tools) all.push_back(std::move(t));
    if (!page.next_cursor) co_return all;
    // A server that hands out a cursor twice would keep us here for ever.
    if (!seen.insert(*page.next_cursor).second) throw McpError("the server repeated a tool list cursor");
    // insert above copied the cursor, so it can be moved here.
    cursor = std::move(page.next_cursor);
  }
}

Task<CallResult> Client::call_tool(std::string name, std::optional<Json> arguments, CancellationToken token,
                                   std::optional<Clock::duration> limit) {
  Json params = {{"name", std::move(name)}};
  // Absent arguments leave the key out, while an empty object is sent as {}. The type check comes
  // before the request is made.
  if (arguments) {
    if (!arguments->is_object()) throw McpError("tool arguments must be a JSON object");
    params["arguments"] = std::move(*arguments);
  }
  auto asking = session_->request("tools/call", std::move(params), token, limit);
  Json result = co_await std::move(asking);
  if (!result.is_object()) throw McpError("the server's tool result is not an object");
  CallResult out;
  if (auto c = result.find("content"); c != result.end() && c->is_array()) out.content = std::move(*c);
  // An explicit null counts as absent.
  if (auto s = result.find("structuredContent"); s != result.end() && !s->is_null()) out.structured_content = *s;
  // A tool's own failure is returned as a flag, not thrown, so callers must look at is_error as
  // well as catch exceptions.
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean()) out.is_error = e->get<bool>();
  co_return out;
}

}  // namespace tavrin_platform::mcp
