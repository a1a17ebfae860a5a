#include "cli/ws/peer_owner.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "cli/config/config.hpp"

namespace tavrin::ws {

namespace {

std::optional<std::uint32_t> hex_u32(std::string_view hex) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  return value;
}

// "0100007F:1F2E" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as a number in the machine's own
// byte order, so its bytes in memory are the address bytes.
std::optional<SocketEnd> parse_end(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  const auto port = hex_u32(text.substr(colon + 1));
  if (!port || *port > 0xffff) return std::nullopt;
  SocketEnd end;
  end.port = static_cast<std::uint16_t>(*port);
  if (address.size() == 8) {
    const auto word = hex_u32(address);
    if (!word) return std::nullopt;
    end.address[10] = 0xff;
    end.address[11] = 0xff;
    std::memcpy(end.address.data() + 12, &*word, 4);
    return end;
  }
  if (address.size() == 32) {
    for (std::size_t i = 0; i < 4; ++i) {
      const auto word = hex_u32(address.substr(i * 8, 8));
      if (!word) return std::nullopt;
      std::memcpy(end.address.data() + i * 4, &*word, 4);
    }
    return end;
  }
  return std::nullopt;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

SocketEnd ipv4_end(std::uint32_t address, std::uint16_t port) {
  SocketEnd end;
  end.address[10] = 0xff;
  end.address[11] = 0xff;
  end.address[12] = static_cast<std::uint8_t>(address >> 24);
  end.address[13] = static_cast<std::uint8_t>(address >> 16);
  end.address[14] = static_cast<std::uint8_t>(address >> 8);
  end.address[15] = static_cast<std::uint8_t>(address);
  end.port = port;
  return end;
}

std::optional<SocketRow> next_socket_row(std::string_view& table) {
  // Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
  while (!table.empty()) {
    auto nl = table.find('\n');
    if (nl == std::string_view::npos) nl = table.size();
    const auto fields = fields_of(table.substr(0, nl));
    table.remove_prefix(std::min(nl + 1, table.size()));
    if (fields.size() < 8) continue;
    const auto local = parse_end(fields[1]);
    const auto remote = parse_end(fields[2]);
    const auto state = hex_u32(fields[3]);
    if (!local || !remote || !state || *state > 0xff) continue;
    std::uint32_t uid = 0;
    auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || end != fields[7].data() + fields[7].size()) continue;
    return SocketRow{*local, *remote, static_cast<std::uint8_t>(*state), uid};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> socket_owner(std::string_view table, const SocketEnd& local, const SocketEnd& remote) {
  while (const auto row = next_socket_row(table)) {
    if (row->local == local && row->remote == remote) return row->uid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> peer_owner(const SocketEnd& ours, const SocketEnd& peer) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto table = config::read_file(path);
    if (!table) continue;
    if (auto uid = socket_owner(*table, peer, ours)) return uid;
  }
  return std::nullopt;
}

}  // namespace tavrin::ws
