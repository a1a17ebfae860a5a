/*
 * Describes the stored forms of devices and their plugin and provider states, and gathers the
 * facts about this machine. host_facts calls probe_host once, which picks the macOS or Linux probe
 * at compile time. The probes take their inputs as callbacks or plain values, so they can be run
 * on either system with made-up data. Each fact has a fallback, and the model is settled before
 * the name because the name may fall back to it.
 */
#include "cli/model/device.hpp"

#include <mutex>

#include "platform/host.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace tavrin::model {

namespace rec = tavrin_platform::record;
namespace uni = tavrin_platform::unicode;
namespace host = tavrin_platform::host;
using rec::Emit;

const rec::Spec<PluginStatus>& PluginStatus::record_spec() {
  static const auto& spec = *new auto(rec::Spec<PluginStatus>::record("PluginStatus")
                               .required("id", &PluginStatus::id)
                               .required("name", &PluginStatus::name)
                               .defaulted("description", &PluginStatus::description)
                               .defaulted("version", &PluginStatus::version)
                               .defaulted("icon", &PluginStatus::icon)
                               .required("state", &PluginStatus::state)
                               .defaulted("detail", &PluginStatus::detail));
  return spec;
}

const rec::Spec<Device>& Device::record_spec() {
  // Plugins and updated_at are declared with defaults, whereas the identity, system and key fields
  // are required. The order of the PluginStatus entries matters to equality, as vectors compare
  // element by element.
  static const auto& spec = *new auto(rec::Spec<Device>::record("Device")
                               .required("id", &Device::id)
                               .required("name", &Device::name)
                               .required("model", &Device::model)
                               .required("os", &Device::os)
                               .required("os_version", &Device::os_version)
                               .required("box_pubkey", &Device::box_pubkey)
                               .defaulted("plugins", &Device::plugins, Emit::WhenNonEmpty)
                               .defaulted("updated_at", &Device::updated_at));
  return spec;
}

const rec::Spec<ProviderStatus>& ProviderStatus::record_spec() {
  static const auto& spec = *new auto(rec::Spec<ProviderStatus>::record("ProviderStatus")
                               .required("kind", &ProviderStatus::kind)
                               .required("is_connected", &ProviderStatus::is_connected)
                               .required("detail", &ProviderStatus::detail)
                               .optional("base_url", &ProviderStatus::base_url));
  return spec;
}

namespace {

// A tool's trimmed output when it ran and printed valid UTF-8.
std::optional<std::string> tool_text(const ToolRunner& run, const std::string& program,
                                     const std::vector<std::string>& args) {
  const auto out = run(program, args);
  // A tool that printed nothing but whitespace yields an empty string, not none, so callers test
  // for both.
  if (!out || !uni::is_valid_utf8(*out)) return std::nullopt;
  return std::string(uni::trim(*out));
}

}  // namespace

std::optional<std::string> model_from_hardware_report(const std::string& json_text) {
  const auto j = tavrin_platform::try_parse_json(json_text);
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find("SPHardwareDataType");
  // Only the first entry of the array is used. The emptiness test must come before the index, and
  // the checks together let a report of another shape end in none instead of an error.
  if (it == j.end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) return std::nullopt;
  const auto& hw = (*it)[0];
  const auto name_it = hw.find("machine_name");
  if (name_it == hw.end() || !name_it->is_string()) return std::nullopt;
  const std::string name(uni::trim(name_it->get_ref<const std::string&>()));
  if (name.empty()) return std::nullopt;
  const auto chip_it = hw.find("chip_type");
  if (chip_it != hw.end() && chip_it->is_string()) {
    // The view points into the parsed JSON, which lives until the function returns. Six is the
    // length of "Apple " with its space, so "MacBook Pro" with chip "Apple M2" gives "MacBook Pro
    // (M2)".
    std::string_view chip = chip_it->get_ref<const std::string&>();
    while (chip.starts_with("Apple ")) chip.remove_prefix(6);
    chip = uni::trim(chip);
    if (!chip.empty()) return name + " (" + std::string(chip) + ")";
  }
  // A missing, non-string or blank chip does not spoil the result; the machine name is returned
  // alone.
  return name;
}

HostFacts probe_macos(const ToolRunner& run, const HostNameSource& host_name) {
  HostFacts f;
  const auto version = run("sw_vers", {"-productVersion"});
  if (!version || !uni::is_valid_utf8(*version)) {
    f.os_version = "macos";
  } else {
    f.os_version = "macOS " + std::string(uni::trim(*version));
  }
  std::optional<std::string> model;
  // The hardware report is tried first for its readable name. If it cannot be had or understood,
  // the sysctl identifier is used, and after that a fixed architecture name.
  if (const auto report = run("system_profiler", {"SPHardwareDataType", "-json"})) {
    model = model_from_hardware_report(*report);
  }
  if (!model) {
    const auto hw = tool_text(run, "sysctl", {"-n", "hw.model"});
    model = hw && !hw->empty() ? *hw : "aarch64";
  }
  f.model = *model;
  auto name = tool_text(run, "scutil", {"--get", "ComputerName"});
  // The host name source is called only when scutil gave nothing usable. If that fails too, the
  // device is named after its model.
  if (!name || name->empty()) name = host_name();
  f.name = name && !name->empty() ? *name : f.model;
  f.os = "macos";
  return f;
}

HostFacts probe_linux(const LinuxSources& s) {
  HostFacts f;
  std::optional<std::string> version;
  if (s.os_release) version = host::os_release_name(*s.os_release);
  f.os_version = version ? *version : "linux";
  // The copy is made within this one expression, while the temporary text from lossy_utf8 is still
  // alive. A missing file and a blank product name both end up empty and lead to the architecture.
  std::string product = s.product_name ? std::string(uni::trim(uni::lossy_utf8(*s.product_name))) : "";
  f.model = !product.empty() ? product : s.architecture;
  f.name = s.host_name && !s.host_name->empty() ? *s.host_name : f.model;
  f.os = "linux";
  return f;
}

HostFacts probe_host() {
#ifdef __APPLE__
  return probe_macos([](const std::string& p, const std::vector<std::string>& a) { return host::run_tool(p, a); },
                     [] { return host::host_name(); });
#else
  LinuxSources s;
  s.os_release = host::read_small_file("/etc/os-release");
  // The second location is read only when the first gives nothing. A first file that was read but
  // yields no name does not lead here; probe_linux then uses "linux".
  if (!s.os_release) s.os_release = host::read_small_file("/usr/lib/os-release");
  s.product_name = host::read_small_file("/sys/class/dmi/id/product_name");
  s.architecture = host::machine_architecture();
  s.host_name = host::host_name();
  return probe_linux(s);
#endif
}

HostFacts host_facts() {
  static std::once_flag once;
  static HostFacts& facts = *new HostFacts();
  // Concurrent first callers wait until the probe is done, so none sees half-filled facts. If the
  // probe throws, the flag stays unset and the next call tries again. A host renamed later keeps
  // its old name here until the process restarts.
  std::call_once(once, [] { facts = probe_host(); });
  return facts;
}

}  // namespace tavrin::model
