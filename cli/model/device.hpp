// Devices of the identity, the plugin and provider states shown for them,
// and the facts that describe this machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/record.hpp"

namespace tavrin::model {

struct PluginStatus {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::string icon;
  std::string state;
  std::string detail;

  bool operator==(const PluginStatus&) const = default;
  static const tavrin_platform::record::Spec<PluginStatus>& record_spec();
};

struct Device {
  std::string id;
  std::string name;
  std::string model;
  std::string os;
  std::string os_version;
  std::string box_pubkey;
  std::vector<PluginStatus> plugins;
  std::int64_t updated_at = 0;

  bool operator==(const Device&) const = default;
  static const tavrin_platform::record::Spec<Device>& record_spec();
};

// Written only; nothing reads it.
struct ProviderStatus {
  std::string kind;
  bool is_connected = false;
  std::string detail;
  std::optional<std::string> base_url;

  bool operator==(const ProviderStatus&) const = default;
  static const tavrin_platform::record::Spec<ProviderStatus>& record_spec();
};

struct HostFacts {
  std::string name;
  std::string os;
  std::string os_version;
  std::string model;
  bool operator==(const HostFacts&) const = default;
};

// Runs a tool and gives its standard output, or none when it could not run.
using ToolRunner = std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)>;
using HostNameSource = std::function<std::optional<std::string>()>;

// The facts as the macOS tools give them (sw_vers, system_profiler, sysctl,
// scutil, then the host name).
HostFacts probe_macos(const ToolRunner& run, const HostNameSource& host_name);

// The facts on Linux: the host name, "linux", the os-release name and the
// DMI product name or else the machine architecture.
struct LinuxSources {
  std::optional<std::string> os_release;    // text of /etc/os-release
  std::optional<std::string> product_name;  // /sys/class/dmi/id/product_name
  std::string architecture;
  std::optional<std::string> host_name;
};
HostFacts probe_linux(const LinuxSources& sources);

// Probes this machine with the algorithm of its system.
HostFacts probe_host();

// The process-wide facts: probed once, on first use; later calls copy them.
HostFacts host_facts();

// The model text from system_profiler's JSON hardware report, or none.
std::optional<std::string> model_from_hardware_report(const std::string& json_text);

}  // namespace tavrin::model
