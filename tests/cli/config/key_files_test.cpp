// identity.json and machine.json through the private-file helpers, read
// strictly: anything that is not exactly the record reads as absent.
#include "cli/config/key_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/config/config.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::keys {
namespace {

Key32 key_of(std::uint8_t start) {
  Key32 k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = std::uint8_t(start + i * 3);
  return k;
}

MachineFile sample_machine() {
  const Identity id = Identity::from_master(key_of(1));
  MachineFile f;
  f.machine_secret = b64(key_of(2));
  f.identity_pubkey = id.pubkey();
  f.content_pubkey = id.box_pubkey();
  f.account_dek = b64(key_of(3));
  f.name = "Studio";
  f.os = "macOS";
  f.os_version = "14.5";
  f.model = "Mac14,2";
  f.created_at = 1700000000;
  return f;
}

TEST(IdentityFile, WrittenOwnerOnlyAndReadBackAsTheSameBundle) {
  tavrin_test::TempDir home;
  const Identity id = Identity::from_master(key_of(7));
  const IdentityFile file = IdentityFile::create(id);
  EXPECT_EQ(file.master_secret, b64(key_of(7)));
  EXPECT_NEAR(double(file.created_at), config::now_secs(), 5.0);

  const auto path = home / "identity.json";
  ASSERT_TRUE(config::write_json_private(path, file).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(home.read("identity.json"), "{\n  \"master_secret\": \"" + file.master_secret +
                                            "\",\n  \"created_at\": " + std::to_string(file.created_at) + "\n}");

  auto back = config::read_json<IdentityFile>(path);
  ASSERT_TRUE(back);
  auto bundle = back->identity();
  ASSERT_TRUE(bundle.ok()) << bundle.message();
  EXPECT_EQ(bundle->pubkey(), id.pubkey());
  EXPECT_EQ(bundle->box_pubkey(), id.box_pubkey());

  IdentityFile bad;
  bad.master_secret = b64(Bytes(31, 1));
  EXPECT_EQ(bad.identity().message(), "expected 32 bytes");
}

TEST(MachineFile, WrittenFormAndBundles) {
  tavrin_test::TempDir home;
  const MachineFile f = sample_machine();
  const auto path = home / "machine.json";
  ASSERT_TRUE(config::write_json_private(path, f).ok());
  const std::string expect = "{\n  \"machine_secret\": \"" + f.machine_secret + "\",\n  \"identity_pubkey\": \"" +
                             f.identity_pubkey + "\",\n  \"content_pubkey\": \"" + f.content_pubkey +
                             "\",\n  \"account_dek\": \"" + f.account_dek +
                             "\",\n  \"name\": \"Studio\",\n  \"os\": \"macOS\",\n  \"os_version\": \"14.5\",\n"
                             "  \"model\": \"Mac14,2\",\n  \"registered\": false,\n  \"relay_url\": null,\n"
                             "  \"created_at\": 1700000000\n}";
  EXPECT_EQ(home.read("machine.json"), expect);

  auto back = config::read_json<MachineFile>(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identity_pubkey, f.identity_pubkey);
  EXPECT_FALSE(back->registered);
  EXPECT_EQ(back->relay_url, std::nullopt);
  auto m = back->machine();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->pubkey(), Machine::from_secret(key_of(2)).pubkey());
  auto dek = back->dek();
  ASSERT_TRUE(dek.ok());
  EXPECT_EQ(*dek, key_of(3));
  // The identity's public key in machine.json is the one the identity file gives.
  EXPECT_EQ(back->identity_pubkey, Identity::from_master(key_of(1)).pubkey());

  MachineFile reg = f.clone();
  reg.registered = true;
  reg.relay_url = "https://relay.example";
  ASSERT_TRUE(config::write_json_private(path, reg).ok());
  auto again = config::read_json<MachineFile>(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->registered);
  EXPECT_EQ(again->relay_url, "https://relay.example");

  MachineFile bad = f.clone();
  bad.account_dek = b64(Bytes(31, 2));
  EXPECT_EQ(bad.dek().message(), "expected 32 bytes");
  bad.account_dek = "+" + f.account_dek.substr(1);
  EXPECT_EQ(bad.dek().message(), "Invalid symbol 43, offset 0.");
  bad.machine_secret = "a";
  EXPECT_EQ(bad.machine().message(), "Invalid input length: 1");
}

// The JSON of sample_machine() with one member replaced, dropped (value
// empty) or added.
std::string machine_json(const std::string& key, const std::string& value, bool add = false) {
  const MachineFile f = sample_machine();
  std::vector<std::pair<std::string, std::string>> members = {
      {"machine_secret", "\"" + f.machine_secret + "\""},
      {"identity_pubkey", "\"" + f.identity_pubkey + "\""},
      {"content_pubkey", "\"" + f.content_pubkey + "\""},
      {"account_dek", "\"" + f.account_dek + "\""},
      {"name", "\"n\""},
      {"os", "\"o\""},
      {"os_version", "\"v\""},
      {"model", "\"m\""},
      {"created_at", "5"},
  };
  std::string out = "{";
  bool first = true;
  bool done = false;
  for (auto& [k, v] : members) {
    std::string val = v;
    if (k == key && !add) {
      done = true;
      if (value.empty()) continue;
      val = value;
    }
    out += (first ? "" : ",") + ("\"" + k + "\":" + val);
    first = false;
  }
  if (!done && !key.empty()) out += ",\"" + key + "\":" + value;
  return out + "}";
}

TEST(MachineFile, StrictReading) {
  tavrin_test::TempDir home;
  const auto path = home / "machine.json";
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {machine_json("", ""), true},
      {machine_json("relay_url", "null"), true},
      {machine_json("registered", "true"), true},
      {machine_json("extra", "{\"deep\":[1,2]}"), true},
      {machine_json("Name", "3"), true},  // keys match case-sensitively; unknown ones are skipped
      {machine_json("", "") + " \n\t", true},
      {machine_json("registered", "null"), false},
      {machine_json("registered", "1"), false},
      {machine_json("created_at", ""), false},
      {machine_json("created_at", "1.5"), false},
      {machine_json("created_at", "9223372036854775808"), false},
      {machine_json("created_at", "\"5\""), false},
      {machine_json("name", ""), false},
      {machine_json("os", ""), false},
      {machine_json("model", ""), false},
      {machine_json("account_dek", ""), false},
      {machine_json("name", "42"), false},
      {machine_json("relay_url", "7"), false},
      {machine_json("name", "\"again\"", true), false},  // a key given twice
      {machine_json("", "") + "x", false},
      {machine_json("", "") + "{}", false},
      {"[]", false},
      {"", false},
      {"{", false},
      {"null", false},
      {std::string("\x00\xff garbage", 10), false},
  };
  for (const auto& c : cases) {
    home.write("machine.json", c.text);
    EXPECT_EQ(config::read_json<MachineFile>(path).has_value(), c.reads) << c.text;
  }
  home.write("machine.json", machine_json("relay_url", "\"https://r\""));
  auto f = config::read_json<MachineFile>(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->relay_url, "https://r");
  EXPECT_EQ(f->created_at, 5);

  std::filesystem::remove(path);
  EXPECT_FALSE(config::read_json<MachineFile>(path));
  std::filesystem::create_directory(path);
  EXPECT_FALSE(config::read_json<MachineFile>(path));
}

TEST(IdentityFile, StrictReading) {
  tavrin_test::TempDir home;
  const auto path = home / "identity.json";
  const std::string s = b64(key_of(4));
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {"{\"master_secret\":\"" + s + "\",\"created_at\":-3}", true},
      {"{\"created_at\":0,\"master_secret\":\"" + s + "\",\"other\":null}", true},
      {"{\"master_secret\":\"" + s + "\"}", false},
      {"{\"master_secret\":\"" + s + "\",\"created_at\":1,\"created_at\":2}", false},
      {"{\"master_secret\":\"" + s + "\",\"created_at\":1} //", false},
      {"[\"" + s + "\",1]", false},
  };
  for (const auto& c : cases) {
    home.write("identity.json", c.text);
    EXPECT_EQ(config::read_json<IdentityFile>(path).has_value(), c.reads) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::keys
