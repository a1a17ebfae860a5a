// An MCP client session on top of a transport: the initialize handshake
// with this program's identity, tools/list page by page and tools/call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/json.hpp"
#include "platform/mcp/jsonrpc.hpp"
#include "platform/task.hpp"

namespace tavrin_platform::mcp {

// The newest protocol revision this client speaks (offered in the
// handshake), and every revision it accepts from a server.
inline constexpr std::string_view kLatestRevision = "2025-11-25";
bool supported_revision(std::string_view revision);

struct Implementation {
  std::string name;
  std::string version;
};

struct ServerInfo {
  std::string protocol_version;
  Json server_info;   // the server's `serverInfo` object
  Json capabilities;  // its `capabilities` object
  std::optional<std::string> instructions;
};

struct Tool {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  Json input_schema = Json::object();
  std::optional<Json> output_schema;
  Json annotations = Json::object();
  Json raw;  // the whole entry as listed
};

struct ToolsPage {
  std::vector<Tool> tools;
  std::optional<std::string> next_cursor;
};

struct CallResult {
  Json content = Json::array();  // the content blocks, as sent
  std::optional<Json> structured_content;
  bool is_error = false;
};

class Client {
 public:
  using OnNotification = Session::OnNotification;

  // Runs the handshake on `transport`; the session ends when the client is
  // dropped. Throws McpError (also for a revision this client does not
  // speak), Cancelled, or TimedOut when `limit` passes first.
  static Task<std::shared_ptr<Client>> connect(Executor ex, std::unique_ptr<Transport> transport,
                                               Implementation identity, CancellationToken token,
                                               std::optional<Clock::duration> limit,
                                               OnNotification on_notification = {});

  const ServerInfo& server() const { return info_; }

  // One page of tools; the same failures as `connect`.
  Task<ToolsPage> list_tools(std::optional<std::string> cursor, CancellationToken token,
                             std::optional<Clock::duration> limit);
  // Every page in order.
  Task<std::vector<Tool>> list_all_tools(CancellationToken token, std::optional<Clock::duration> page_limit);

  // `arguments` must be an object when given.
  Task<CallResult> call_tool(std::string name, std::optional<Json> arguments, CancellationToken token,
                             std::optional<Clock::duration> limit);

  Session& session() { return *session_; }
  bool closed() const { return session_->closed(); }
  void close() { session_->close(); }

 private:
  Client(std::unique_ptr<Session> session, ServerInfo info) : session_(std::move(session)), info_(std::move(info)) {}
  std::unique_ptr<Session> session_;
  ServerInfo info_;
};

}  // namespace tavrin_platform::mcp
