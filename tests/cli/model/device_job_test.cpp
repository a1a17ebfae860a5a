/*
 * Pins the JSON form of the records that describe devices, running turns, jobs, requests and
 * pairing, and checks how facts about the host are gathered. Record tests write a value to text,
 * compare it with a literal, read it back and then feed in broken text to compare the exact error.
 * Host tests give the probing functions canned tool output, then call the real machine and real
 * processes. One sample device is shared by the device, machine and pairing checks.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "cli/events/events.hpp"
#include "cli/model/job.hpp"
#include "cli/model/live_turn.hpp"
#include "cli/model/request.hpp"
#include "platform/host.hpp"
#include "record_fixtures.hpp"

namespace rec = tavrin_platform::record;
using namespace tavrin::model;
using tavrin_cli_test::read_error;
using tavrin_platform::Json;

namespace {

// The plugin list is empty on purpose, so its key is missing from the written form. The golden
// text in the device test spells out these values and must change along with them.
Device sample_device() {
  return Device{"dev-1", "Mac", "MacBook Pro (M2)", "macos", "macOS 14.1", "box", {}, 100};
}

}  // namespace

TEST(DeviceJson, FormsReadingAndEquality) {
  Device d = sample_device();
  const std::string golden =
      R"j({"id":"dev-1","name":"Mac","model":"MacBook Pro (M2)","os":"macos","os_version":"macOS 14.1","box_pubkey":"box","updated_at":100})j";
  // Fields are written in a fixed order; an empty plugins list is dropped.
  EXPECT_EQ(rec::to_text(d), golden);
  EXPECT_EQ(rec::from_text<Device>(golden), d);
  // Only plugins and updated_at may be missing, and they become an empty list and 0. On writing,
  // the 0 appears again while the empty list does not.
  auto bare = rec::from_text<Device>(R"({"id":"i","name":"n","model":"m","os":"o","os_version":"v","box_pubkey":""})");
  EXPECT_TRUE(bare.plugins.empty());
  EXPECT_EQ(bare.updated_at, 0);
  EXPECT_EQ(rec::to_text(bare), R"({"id":"i","name":"n","model":"m","os":"o","os_version":"v","box_pubkey":"","updated_at":0})");
  d.plugins.push_back(rec::from_text<PluginStatus>(R"({"id":"p","name":"P","state":"ready"})"));
  // A plugin's optional strings are written even when empty, unlike the device's empty plugins
  // list.
  EXPECT_EQ(rec::to_text(d.plugins[0]), R"({"id":"p","name":"P","description":"","version":"","icon":"","state":"ready","detail":""})");
  EXPECT_EQ(rec::from_text<Device>(rec::to_text(d)), d);
  // A record can also be read from an array by position: the seventh place is plugins and the
  // eighth is updated_at, here 5.
  EXPECT_EQ(rec::from_text<Device>(R"(["i","n","m","o","v","b",[],5])").updated_at, 5);

  Device later = d;
  // Equality covers the timestamp, so two otherwise identical devices differ.
  later.updated_at = 101;
  EXPECT_NE(d, later);
  Device two = d;
  two.plugins.push_back(PluginStatus{"q", "Q", "", "", "", "ready", "Ready"});
  Device swapped = two;
  // The same two plugins in another order make a different device.
  std::swap(swapped.plugins[0], swapped.plugins[1]);
  EXPECT_NE(two, swapped);

  struct Case {
    const char* text;
    const char* error;
  };
  // Leaving out a field with a default is accepted, but an explicit null for it is a type error.
  // The duplicate id is reported although other required fields are missing too, so it is noticed
  // before the check for missing ones.
  const Case cases[] = {
      {R"({"id":"i","name":"n","model":"m","os":"o","os_version":"v"})", "missing field `box_pubkey`"},
      {R"({"id":"i","name":"n","model":"m","os":"o","os_version":"v","box_pubkey":"","updated_at":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"i","name":"n","model":"m","os":"o","os_version":"v","box_pubkey":"","updated_at":null})", "invalid type: null, expected i64"},
      {R"({"id":"i","name":"n","model":"m","os":"o","os_version":"v","box_pubkey":"","plugins":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"i","name":"n","model":"m","os":"o","os_version":"v","box_pubkey":"","plugins":[{"id":"p","name":"P"}]})", "missing field `state`"},
      {R"({"id":"i","id":"j"})", "duplicate field `id`"},
      {R"("x")", "invalid type: string \"x\", expected struct Device"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Device>(c.text), c.error) << c.text;

  EXPECT_EQ(rec::to_text(ProviderStatus{"deepseek", false, "Not connected", std::nullopt}),
            R"({"kind":"deepseek","is_connected":false,"detail":"Not connected"})");
  // to_value gives a JSON object whose keys come out sorted, whereas to_text keeps the record's
  // own field order. An absent base_url is left out, as the check above shows.
  EXPECT_EQ(rec::to_value(ProviderStatus{"anthropic", true, "sk-…abcd · https://x", "https://x"}).dump(),
            R"({"base_url":"https://x","detail":"sk-…abcd · https://x","is_connected":true,"kind":"anthropic"})");
}

TEST(HostFacts, MacosAlgorithmWithCannedTools) {
  struct Case {
    // Maps a program name to what it prints; a program not listed acts as one that gave no output.
    std::map<std::string, std::optional<std::string>> tools;
    std::optional<std::string> host;
    HostFacts expected;
  };
  const std::string report = R"({"SPHardwareDataType":[{"machine_name":" MacBook Pro ","chip_type":"Apple M2 Pro"}]})";
  // Each case removes or spoils one more source to walk the fallbacks. The name goes from scutil
  // to the host name to the model, and the model from system_profiler to sysctl to aarch64. "Apple
  // " is stripped repeatedly, so "Apple Apple M2" gives M2, and an empty chip drops the brackets.
  // A blank sw_vers gives "macOS ", while a missing one or an invalid UTF-8 byte gives "macos".
  const Case cases[] = {
      {{{"sw_vers", "14.1\n"}, {"system_profiler", report}, {"scutil", "My Mac\n"}},
       "host",
       {"My Mac", "macos", "macOS 14.1", "MacBook Pro (M2 Pro)"}},
      {{{"sw_vers", "  \n"},
        {"system_profiler", R"({"SPHardwareDataType":[{"machine_name":"iMac","chip_type":"Apple Apple M2"}]})"},
        {"scutil", ""}},
       "host",
       {"host", "macos", "macOS ", "iMac (M2)"}},
      {{{"system_profiler", R"({"SPHardwareDataType":[{"machine_name":"iMac"}]})"}},
       std::nullopt,
       {"iMac", "macos", "macos", "iMac"}},
      {{{"system_profiler", R"({"SPHardwareDataType":[{"machine_name":"iMac","chip_type":"Apple "}]})"}},
       "",
       {"iMac", "macos", "macos", "iMac"}},
      {{{"system_profiler", R"({"SPHardwareDataType":[{"machine_name":"   "}]})"}, {"sysctl", "Mac14,7\n"}},
       "h",
       {"h", "macos", "macos", "Mac14,7"}},
      {{{"system_profiler", R"({"SPHardwareDataType":[]})"}, {"sysctl", "\n"}}, "h", {"h", "macos", "macos", "aarch64"}},
      {{{"system_profiler", "not json"}, {"sw_vers", "\xff"}}, "h", {"h", "macos", "macos", "aarch64"}},
      {{}, "host", {"host", "macos", "macos", "aarch64"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Arguments are ignored, so the cases depend on which programs are asked for and not on how
    // they are called.
    const auto runner = [&](const std::string& program, const std::vector<std::string>&) -> std::optional<std::string> {
      const auto it = c.tools.find(program);
      return it == c.tools.end() ? std::nullopt : it->second;
    };
    // The host name is passed as a callback as well, so the probe takes nothing from the machine
    // that runs the test. The index tells which case failed.
    EXPECT_EQ(probe_macos(runner, [&] { return c.host; }), c.expected) << i;
  }
}

TEST(HostFacts, LinuxLayer) {
  LinuxSources s;
  s.os_release = "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  s.product_name = "Standard PC\n";
  s.architecture = "x86_64";
  s.host_name = "box";
  // PRETTY_NAME wins over NAME and VERSION_ID and loses its quotes; the newline after the product
  // name is trimmed.
  EXPECT_EQ(probe_linux(s), (HostFacts{"box", "linux", "Debian GNU/Linux 12 (bookworm)", "Standard PC"}));
  s.os_release = "NAME=Fedora\nVERSION_ID=40\n";
  s.product_name = std::nullopt;
  s.host_name = "";
  // Without PRETTY_NAME the version is NAME and VERSION_ID joined as "Fedora 40". With no product
  // and an empty host name, both model and name end up as the architecture.
  EXPECT_EQ(probe_linux(s), (HostFacts{"x86_64", "linux", "Fedora 40", "x86_64"}));
  s.os_release = std::nullopt;
  EXPECT_EQ(probe_linux(s).os_version, "linux");

  // The real machine: probed once, equal for every caller.
  HostFacts a, b;
  // Two threads ask at the same time, each writing its own variable, and both are joined before
  // the values are read.
  std::thread t1([&] { a = host_facts(); });
  std::thread t2([&] { b = host_facts(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  // Holds only when the test itself runs on Linux.
  EXPECT_EQ(a.os, "linux");
  EXPECT_FALSE(a.name.empty());
  EXPECT_FALSE(a.model.empty());
}

TEST(HostTools, RunToolLimitsAndFallbacks) {
  namespace host = tavrin_platform::host;
  // The arguments reach the program as separate strings: printf takes "a%sb" as its format and
  // fills in "-".
  EXPECT_EQ(host::run_tool("printf", {"a%sb", "-"}), "a-b");
  EXPECT_EQ(host::run_tool("sh", {"-c", "echo out; echo err >&2; exit 3"}), "out\n");  // exit status plays no part
  // A program that cannot be found gives nullopt, which stays distinct from a tool that ran and
  // printed nothing.
  EXPECT_EQ(host::run_tool("tavrin-no-such-tool", {}), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  // A tool that outlives its limit is killed with its children.
  EXPECT_EQ(host::run_tool("sh", {"-c", "sleep 30 & sleep 30"}, std::chrono::milliseconds(300)), std::nullopt);
  // The background sleep inherits the shell's output, so if it outlived the shell, reading to the
  // end of that output could take 30 seconds. Five seconds leaves ample room above the 300 ms
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(LiveTurnJson, FormsAndEvents) {
  LiveTurn t{"job-1", "chat-1", "bot-1", std::nullopt, std::nullopt};
  // Unset optional fields are left out altogether, not written as null.
  EXPECT_EQ(rec::to_text(t), R"({"job_id":"job-1","chat_id":"chat-1","bot_id":"bot-1"})");
  t.routine_id = "rt-1";
  t.activity = JobActivity{JobActivity::Retry{2, 5, 1500, "overloaded"}};
  const std::string full =
      R"({"job_id":"job-1","chat_id":"chat-1","bot_id":"bot-1","routine_id":"rt-1","activity":{"kind":"retry","attempt":2,"max_attempts":5,"delay_ms":1500,"error":"overloaded"}})";
  EXPECT_EQ(rec::to_text(t), full);
  EXPECT_EQ(rec::from_text<LiveTurn>(full), t);
  // Reading is looser than writing: null for an optional field counts as absent.
  EXPECT_FALSE(rec::from_text<LiveTurn>(R"({"job_id":"j","chat_id":"c","bot_id":"b","activity":null})").activity);
  // Once kind says thinking, the other keys are not checked, so even an attempt holding a string
  // passes.
  EXPECT_EQ(rec::from_text<JobActivity>(R"({"x":1,"kind":"thinking","attempt":"no"})"), JobActivity{JobActivity::Thinking{}});
  EXPECT_EQ(rec::to_text(JobActivity{JobActivity::Thinking{}}), R"({"kind":"thinking"})");
  // The kind comes last here, so the reader must accept the variant's fields before it knows which
  // variant they belong to.
  EXPECT_EQ(rec::from_text<JobActivity>(R"({"attempt":1,"max_attempts":2,"delay_ms":3,"error":"e","kind":"retry"})"),
            (JobActivity{JobActivity::Retry{1, 2, 3, "e"}}));
  EXPECT_NE((JobActivity{JobActivity::Retry{1, 2, 3, "e"}}), (JobActivity{JobActivity::Retry{1, 2, 4, "e"}}));
  struct Case {
    const char* text;
    const char* error;
  };
  // 4294967296 is 2 to the 32nd power, one more than a u32 can hold, and is refused rather than
  // wrapped. Without kind no variant can be chosen, so that is the field reported as missing.
  const Case cases[] = {
      {R"({"kind":"retry","attempt":1,"max_attempts":2,"delay_ms":3})", "missing field `error`"},
      {R"({"kind":"retry","attempt":4294967296,"max_attempts":2,"delay_ms":3,"error":"e"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"attempt":1})", "missing field `kind`"},
      {R"({"kind":"waiting"})", "unknown variant `waiting`, expected `thinking` or `retry`"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum JobActivity"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<JobActivity>(c.text), c.error) << c.text;
  EXPECT_EQ(read_error<LiveTurn>(R"({"job_id":"j","chat_id":"c"})"), "missing field `bot_id`");
  EXPECT_EQ(rec::to_text(std::vector<LiveTurn>{LiveTurn{"j", "c", "b", {}, {}}}), R"([{"job_id":"j","chat_id":"c","bot_id":"b"}])");

  MachineBlob blob{sample_device(), {}};
  // An empty list of turns is left out and read back as empty, while the device is required.
  EXPECT_EQ(rec::to_text(blob), "{\"device\":" + rec::to_text(sample_device()) + "}");
  EXPECT_TRUE(rec::from_text<MachineBlob>(rec::to_text(blob)).turns.empty());
  blob.turns.push_back(t);
  EXPECT_EQ(rec::from_text<MachineBlob>(rec::to_text(blob)), blob);
  EXPECT_EQ(read_error<MachineBlob>(R"({"turns":[]})"), "missing field `device`");

  // The variant's kind moves into the event name, as in job.thinking, and does not appear in data.
  // The chat and bot ids come first, followed by the variant's own fields if it has any.
  EXPECT_EQ(tavrin::events::activity_event(JobActivity{JobActivity::Thinking{}}, "C", "B").to_text(),
            R"({"event":"job.thinking","data":{"chat_id":"C","bot_id":"B"}})");
  const auto retry = tavrin::events::activity_event(JobActivity{JobActivity::Retry{2, 5, 1500, "overloaded"}}, "C", "B");
  EXPECT_EQ(retry.name(), "job.retry");
  EXPECT_EQ(retry.to_text(),
            R"({"event":"job.retry","data":{"chat_id":"C","bot_id":"B","attempt":2,"max_attempts":5,"delay_ms":1500,"error":"overloaded"}})");
  EXPECT_EQ(retry.to_value()["data"]["delay_ms"], 1500);
}

TEST(JobJson, FormsAndReading) {
  Job job;
  job.id = "job-1";
  job.chat_id = "chat-1";
  job.bot_id = "bot-1";
  job.kind = "turn";
  job.trigger_message_id = "msg-1";
  job.requested_by = "dev";
  job.created_at = 1.25;
  // hops, round and is_winding_down are written even at their defaults, while unset optional
  // fields are skipped. Once set, those fields take their fixed places, so created_at stays last
  // in the longer form below.
  EXPECT_EQ(rec::to_text(job),
            R"({"id":"job-1","chat_id":"chat-1","bot_id":"bot-1","kind":"turn","trigger_message_id":"msg-1","requested_by":"dev","hops":0,"round":0,"is_winding_down":false,"created_at":1.25})");
  job.routine_id = "rt-1";
  job.from_bot_id = "bot-2";
  job.setup = TemplateSetup{"Writer", {SetupPlugin{"p", "P", ""}}, {}, {"fact"}};
  const std::string full =
      R"({"id":"job-1","chat_id":"chat-1","bot_id":"bot-1","kind":"turn","trigger_message_id":"msg-1","routine_id":"rt-1","requested_by":"dev","from_bot_id":"bot-2","hops":0,"round":0,"is_winding_down":false,"setup":{"template":"Writer","plugins":[{"id":"p","name":"P","description":""}],"routines":[],"memory":["fact"]},"created_at":1.25})";
  EXPECT_EQ(rec::to_text(job), full);
  // Whitespace after the object is allowed; a second value after it, as in the error cases, is
  // not.
  EXPECT_EQ(rec::from_text<Job>(full + "\n"), job);
  const Job copy = job;
  EXPECT_EQ(copy, job);

  // Counters and the flag may be missing, optional fields may be null, and an unknown key such as
  // future is skipped.
  const char* minimal = R"({"id":"j","chat_id":"c","bot_id":"b","kind":"turn","trigger_message_id":"","requested_by":"","created_at":1,"routine_id":null,"setup":null,"future":true})";
  auto read = rec::from_text<Job>(minimal);
  EXPECT_EQ(read.hops, 0u);
  EXPECT_FALSE(read.is_winding_down);
  EXPECT_FALSE(read.routine_id);
  EXPECT_FALSE(read.setup);
  auto setup = rec::from_text<TemplateSetup>(R"({"template":"T"})");
  // The setup's empty lists are written out, unlike the empty plugins of a device.
  EXPECT_EQ(rec::to_text(setup), R"({"template":"T","plugins":[],"routines":[],"memory":[]})");

  struct Case {
    const char* text;
    const char* error;
  };
  // Null is accepted for optional fields but not for a counter that merely has a default. A
  // negative integer is an invalid value, a fraction an invalid type.
  const Case cases[] = {
      {R"({"id":"j","chat_id":"c","bot_id":"b","kind":"turn","trigger_message_id":"","requested_by":"","created_at":1,"hops":null})", "invalid type: null, expected u32"},
      {R"({"id":"j","chat_id":"c","bot_id":"b","kind":"turn","trigger_message_id":"","requested_by":"","created_at":1,"hops":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"j","chat_id":"c","bot_id":"b","kind":"turn","trigger_message_id":"","requested_by":"","created_at":1,"round":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"j","chat_id":"c","bot_id":"b","kind":"turn","trigger_message_id":"","requested_by":""})", "missing field `created_at`"},
      {R"({"id":"j","chat_id":"c","bot_id":"b","trigger_message_id":"","requested_by":""})", "missing field `kind`"},
      {R"({"id":"j","chat_id":"c","bot_id":"b","kind":"turn","trigger_message_id":"","requested_by":"","created_at":1} {})", "trailing characters"},
      {R"({"id":"j","id":"k"})", "duplicate field `id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Job>(c.text), c.error) << c.text;
  EXPECT_EQ(read_error<SetupPlugin>(R"({"id":"p"})"), "missing field `name`");
  EXPECT_EQ(rec::from_text<SetupPlugin>(R"({"id":"p","name":"n"})").description, "");
  EXPECT_EQ(read_error<JobResult>(R"({"job_id":"j","chat_id":"c","bot_id":"b"})"), "missing field `outcome`");
  EXPECT_EQ(read_error<JobCancel>("{}"), "missing field `job_id`");
  EXPECT_EQ(rec::to_text(JobResult{"j", "c", "b", "sent"}), R"({"job_id":"j","chat_id":"c","bot_id":"b","outcome":"sent"})");
  EXPECT_EQ(rec::to_text(JobCancel{"j"}), R"({"job_id":"j"})");
  // Matching is exact: sent gives 0 and pass gives 1, while PASS, which differs only in case,
  // gives 2.
  EXPECT_EQ(outcome_index("sent"), 0);
  EXPECT_EQ(outcome_index("pass"), 1);
  EXPECT_EQ(outcome_index("PASS"), 2);
}

TEST(RequestJson, FormsAndReading) {
  Request req{"req-1", "memory.read", "dev", nullptr, 2};
  // A null body is written out instead of being left out. created_at is a floating-point number
  // here, so 2 appears as 2.0, unlike a device's integer updated_at.
  EXPECT_EQ(rec::to_text(req), R"({"id":"req-1","verb":"memory.read","requested_by":"dev","body":null,"created_at":2.0})");
  req.body = Json{{"bot_id", "b"}};
  EXPECT_EQ(rec::from_text<Request>(rec::to_text(req)), req);
  // A missing body reads as null, so the reader cannot tell it from one sent as null.
  EXPECT_TRUE(rec::from_text<Request>(R"({"id":"r","verb":"v","requested_by":"","created_at":1})").body.is_null());
  EXPECT_EQ(read_error<Request>(R"({"id":"r","verb":"v","requested_by":""})"), "missing field `created_at`");

  // A response needs only request_id: a missing body becomes null, and error is left out when
  // unset.
  Response ok{"req-1", Json{{"a", 1}}, std::nullopt};
  EXPECT_EQ(rec::to_text(ok), R"({"request_id":"req-1","body":{"a":1}})");
  EXPECT_FALSE(rec::from_text<Response>(R"({"request_id":"r","body":1,"error":null})").error);
  auto failed = rec::from_text<Response>(R"({"request_id":"r","error":"Unknown request plugins.x"})");
  EXPECT_TRUE(failed.body.is_null());
  EXPECT_EQ(failed.error, "Unknown request plugins.x");
  EXPECT_EQ(read_error<Response>(R"({"body":1})"), "missing field `request_id`");

  // The device is nested in exactly the form it has alone, so the expected text reuses its own
  // output.
  PairRequest pr{"mk", "bk", sample_device()};
  EXPECT_EQ(rec::to_text(pr), R"({"machine_pubkey":"mk","box_pubkey":"bk","device":)" + rec::to_text(sample_device()) + "}");
  EXPECT_EQ(rec::from_text<PairRequest>(rec::to_text(pr)), pr);
  // relay_url may be empty but must be present: it is written as "" and its absence is an error.
  PairReply reply{"ik", "ck", "dek", ""};
  EXPECT_EQ(rec::to_text(reply), R"({"identity_pubkey":"ik","content_pubkey":"ck","account_dek":"dek","relay_url":""})");
  EXPECT_EQ(rec::from_text<PairReply>(rec::to_text(reply)), reply);
  EXPECT_EQ(read_error<PairReply>(R"({"identity_pubkey":"ik","content_pubkey":"ck","account_dek":"dek"})"),
            "missing field `relay_url`");
  // Null does not stand in for a required nested record, and the error names the type that was
  // expected.
  EXPECT_EQ(read_error<PairRequest>(R"({"machine_pubkey":"mk","box_pubkey":"bk","device":null})"),
            "invalid type: null, expected struct Device");
}
