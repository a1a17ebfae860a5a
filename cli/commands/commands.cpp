/*
 * Runs the commands against the loaded application state and turns each outcome into printed text
 * or a returned Error. Provider changes go through provider_request, which prefers a running
 * server and otherwise does the work in this process; both routes give the same kind of reply, so
 * the printing does not depend on who answered. Identity and pairing work happens in this process,
 * with an outbox flush where something new should reach other Devices before exit. Listing and
 * status only read the loaded state, while doctor also probes the port and the relay.
 */
#include "cli/commands/commands.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>

#include "cli/api/dispatch.hpp"
#include "cli/app/app.hpp"
#include "cli/commands/serve_call.hpp"
#include "cli/identity/identity.hpp"
#include "cli/identity/pairing.hpp"
#include "cli/sync/task.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"
#include "platform/record.hpp"
#include "platform/unicode.hpp"

namespace tavrin::commands {

using tavrin_platform::Error;
using tavrin_platform::Json;

namespace {

constexpr const auto& kKinds = command_line::kProviderKinds;

// Flushes at once, so that text such as pair's "Waiting…" is visible before the command suspends,
// even when standard output is a pipe and would be buffered in full.
void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Reads a reply without throwing: a value that is no object, a missing key and a member of another
// type all give the fallback.
std::string text_member(const Json& value, const char* key, std::string fallback) {
  if (value.is_object()) {
    const auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Whether a TCP listener could be bound on 127.0.0.1 and the port now.
bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Failing to get a socket at all also counts as busy. The listener is closed again below, so the
  // answer holds only for this moment.
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// A provider request: to the running server when there is one, else in this
// process, followed by one sync pass so the change reaches the other
// Devices.
Task<Result<Json>> provider_request(AppPtr app, std::string method, Json params) {
  // The method and params are passed as copies here because the fallback below still needs them;
  // only there are they moved away.
  auto reply = co_await serve_call(app->config().port, method, params);
  // Any Result is final, even an error: the server may already have acted on the request, and
  // running it here too could apply the change twice.
  if (auto* answered = std::get_if<Result<Json>>(&reply)) co_return std::move(*answered);
  auto outcome = co_await api::dispatch(app, std::move(method), std::move(params));
  co_await flush_outbox_once(app);
  co_return outcome;
}

// What the identity and pairing operations say when no relay is set; at
// a terminal the relay comes from the environment, so the person is told
// what to type before running the command again.
Error with_relay_hint(const app::App& app, Error error, std::string_view command) {
  // Matches the message by its opening words, so rewording that error where it is made would
  // silently drop the hint. With a relay set the error passes unchanged.
  if (app.relay_url() || !error.message.starts_with("Set a relay URL first.")) return error;
  error.message += " Type `export TAVRIN_RELAY_URL=<your relay's URL>`, then run `" + std::string(command) + "` again.";
  return error;
}

Result<void> print_providers_of(const Result<Json>& reply) {
  if (!reply) return reply.error();
  // A reply without "providers" becomes null, for which provider_lines gives an empty string, so
  // nothing is printed and the command still succeeds.
  out(provider_lines(reply->is_object() && reply->contains("providers") ? (*reply)["providers"] : Json(nullptr)));
  return {};
}

}  // namespace

Task<void> flush_outbox_once(AppPtr app) { co_await sync::flush_outbox_once(std::move(app)); }

std::string provider_lines(const Json& providers) {
  std::string lines;
  if (!providers.is_array()) return lines;
  // The details line up in one column: after a field ten wide, or as wide
  // as the longest kind ("opencode-go") when that is wider.
  std::size_t column = 10;
  // This first pass makes the column at least as wide as every kind, which keeps the subtraction
  // in the second pass from wrapping below zero. Widths are display columns, not bytes.
  for (const auto& p : providers)
    column = std::max(column, tavrin_platform::unicode::display_width(text_member(p, "kind", "")));
  for (const auto& p : providers) {
    std::string kind = text_member(p, "kind", "");
    // With "grok" alone the column stays 10 and six blanks are added; next to "opencode-go" it is
    // 11 and seven are added. One more blank then separates the detail.
    kind.append(column - tavrin_platform::unicode::display_width(kind), ' ');
    lines += kind + " " + text_member(p, "detail", "") + "\n";
  }
  return lines;
}

Result<std::string> read_api_key() {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  bool echo_off = false;
  if (terminal) {
    std::fputs("API key: ", stderr);
    std::fflush(stderr);
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // True only when the terminal really was changed, since saved holds valid settings only
      // after tcgetattr succeeded.
      echo_off = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
  }
  std::string line;
  std::getline(std::cin, line);
  // Only a broken stream is a failure; end of input leaves an empty line, which provider_set then
  // reports as no key given. Echo is restored before either return.
  const bool failed = std::cin.bad();
  if (echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (failed) return Error{"Could not read the API key from standard input"};
  return std::string(tavrin_platform::unicode::trim(line));
}

Task<Result<void>> identity_new(AppPtr app, command_line::IdentityNew command) {
  auto phrase = identity::create(*app, command.name);
  if (!phrase) co_return phrase.error();
  std::string words;
  for (const auto& w : *phrase) words += (words.empty() ? "" : " ") + w;
  out("Identity created on this Device.\n\nBackup phrase (write it down; it is the identity):\n\n  " + words +
      "\n\n");
  keys::wipe(words);
  for (auto& w : *phrase) keys::wipe(w);
  // The phrase has been shown by now, so a missing relay is no failure: the identity exists on
  // this Device and there is just nowhere to send it.
  if (!app->relay_url()) {
    out("No relay configured. Set TAVRIN_RELAY_URL to sync with other Devices.\n");
    co_return Result<void>{};
  }
  co_await flush_outbox_once(app);
  co_return Result<void>{};
}

Task<Result<void>> identity_restore(AppPtr app, command_line::IdentityRestore command) {
  std::string phrase;
  for (auto& w : command.phrase) {
    phrase += (phrase.empty() ? "" : " ") + w;
    keys::wipe(w);
  }
  auto restored = co_await identity::restore(*app, std::move(phrase), command.name);
  if (!restored) co_return with_relay_hint(*app, restored.error(), "tavrin identity restore <backup phrase>");
  out("Identity restored. Run `tavrin serve` to sync.\n");
  co_return Result<void>{};
}

Result<void> identity_show(app::App& app) {
  const auto file = app.machine_file();
  if (!file) {
    out("No identity on this Device. Run `tavrin identity new`.\n");
    return {};
  }
  out("identity id:   " + keys::identity_id(file->identity_pubkey) + "\n");
  out("identity key:  " + file->identity_pubkey + "\n");
  auto machine = file->machine();
  if (!machine) return machine.error();
  out("machine key:   " + machine->pubkey() + "\n");
  out("device name:   " + file->name + " (" + file->os + ")\n");
  out(std::string("holds master:  ") + (app.is_identity_device() ? "true" : "false") + "\n");
  out(std::string("registered:    ") + (file->registered ? "true" : "false") + "\n");
  return {};
}

// Plays one of two roles: with a pairing string this Device joins the other, without one it starts
// a pairing and waits for the other to join.
Task<Result<void>> pair(AppPtr app, command_line::Pair command) {
  if (command.pairing_string) {
    auto joined = co_await pairing::accept(*app, std::move(*command.pairing_string), command.name);
    if (!joined) co_return joined.error();
    out("Paired as " + text_member(*joined, "name", "this Device") + ". Run `tavrin serve` to sync.\n");
    co_return Result<void>{};
  }
  auto started = co_await pairing::start(app);
  if (!started) co_return with_relay_hint(*app, started.error(), "tavrin pair");
  out("On the other Device run:\n\n  tavrin pair '" + started->pairing_string + "'\n\nWaiting…\n");
  // Polls once a second and ends on "failed" or "completed" only; any other state, and a status
  // without one, means another round.
  for (;;) {
    co_await tavrin_platform::sleep_for(std::chrono::seconds(1));
    const Json status = pairing::status(*app, started->nonce);
    const std::string state = text_member(status, "state", "");
    if (state == "failed") co_return Error{text_member(status, "error", "pairing failed")};
    if (state == "completed") {
      const Json device = status.is_object() && status.contains("device") ? status["device"] : Json(nullptr);
      out("Paired " + text_member(device, "name", "a Device") + ".\n");
      co_await flush_outbox_once(app);
      co_return Result<void>{};
    }
  }
}

Task<Result<void>> provider_set(AppPtr app, command_line::ProviderSet command) {
  bool known = false;
  std::string all;
  for (auto k : kKinds) {
    known = known || k == command.kind;
    all += (all.empty() ? "" : ", ") + std::string(k);
  }
  if (!known) co_return Error{"Unknown provider " + command.kind + ". Use one of: " + all};
  Json params = Json::object();
  if (command.kind == "chatgpt" || command.kind == "grok") {
    if (command.api_key || command.base_url)
      co_return Error{command.kind + " connects with a browser sign-in and takes no API key"};
    out("Finish the sign-in in the browser…\n");
  } else {
    std::string key;
    if (command.api_key) {
      key = std::move(*command.api_key);
    } else {
      auto read = read_api_key();
      if (!read) co_return read.error();
      key = std::move(*read);
    }
    // Covers an empty argument as well as an empty or blank line, which read_api_key has trimmed
    // to nothing.
    if (key.empty()) {
      co_return Error{"No API key given. Type `tavrin provider set " + command.kind +
                      "` and paste the key when asked, or type `tavrin provider set " + command.kind +
                      " <API key>`."};
    }
    params["api_key"] = key;
    keys::wipe(key);
    params["base_url"] = command.base_url ? Json(*command.base_url) : Json(nullptr);
  }
  // Method names use an underscore where the kind has a hyphen: "opencode-go" gives
  // providers.connect_opencode_go, while "grok" gives providers.connect_grok.
  std::string method = "providers.connect_" + (command.kind == "opencode-go" ? std::string("opencode_go") : command.kind);
  auto reply = co_await provider_request(app, std::move(method), std::move(params));
  co_return print_providers_of(reply);
}

Task<Result<void>> provider_remove(AppPtr app, command_line::ProviderRemove command) {
  Json params = Json::object();
  params["kind"] = command.kind;
  auto reply = co_await provider_request(app, "providers.disconnect", std::move(params));
  co_return print_providers_of(reply);
}

Result<void> provider_list(app::App& app) {
  std::vector<model::ProviderStatus> list;
  app.read_credentials([&](const credentials::Credentials& c) { list = c.statuses(); });
  out(provider_lines(tavrin_platform::record::to_value(list)));
  return {};
}

Result<void> status(app::App& app) {
  try {
    // dump throws when a string is not valid UTF-8; the catch turns that, or a failing snapshot,
    // into an ordinary Error.
    out(app.snapshot().dump(2) + "\n");
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  return {};
}

// Reports each check on a line of its own and returns success even when some show ✘, so the result
// says nothing about them.
Task<Result<void>> doctor(AppPtr app) {
  auto line = [](bool ok, const std::string& label, const std::string& detail) {
    out(std::string(ok ? "✔" : "✘") + " " + label + ": " + detail + "\n");
  };
  std::error_code ec;
  const auto home = app->config().home;
  line(std::filesystem::is_directory(home, ec), "home", home.string());
  const bool has_identity = app->has_identity();
  line(has_identity, "identity", has_identity ? "present" : "run `tavrin identity new`");
  const auto port = app->config().port;
  const bool free = port_is_free(port);
  line(free, "port", std::to_string(port) + (free ? " free" : " busy (tavrin serve running?)"));
  if (const auto relay = app->relay_url()) {
    bool reachable = true;
    try {
      co_await app->relay().health(*relay);
    } catch (const relay::RelayError& e) {
      tavrin_platform::log::debug("tavrin::commands", "asking the relay for its health", {{"error", e.message()}});
      reachable = false;
    }
    line(reachable, "relay", reachable ? *relay : *relay + " unreachable");
  } else {
    line(false, "relay", "not configured (TAVRIN_RELAY_URL); single-Device mode");
  }
  std::vector<std::string> kinds;
  app->read_credentials([&](const credentials::Credentials& c) { kinds = c.connected_kinds(); });
  std::string joined;
  for (const auto& k : kinds) joined += (joined.empty() ? "" : ", ") + k;
  line(!kinds.empty(), "providers", kinds.empty() ? "none connected" : joined);
  co_return Result<void>{};
}

}  // namespace tavrin::commands
