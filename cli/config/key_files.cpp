/*
 * Turns the text records of the key files into key bundles, and an identity bundle into its
 * record. Secrets stay base64url text in the record and are decoded on each call, so text that
 * does not decode is reported by identity, machine or dek, not when the record is read. The
 * destructors wipe the stored secret text, and the bundle builders wipe the bytes they decoded.
 */
#include "cli/config/key_files.hpp"

#include "cli/config/config.hpp"

namespace tavrin::keys {

namespace rec = tavrin_platform::record;

IdentityFile::~IdentityFile() { wipe(master_secret); }

IdentityFile IdentityFile::create(const Identity& identity) {
  IdentityFile f;
  f.master_secret = b64(identity.secret());
  f.created_at = config::now_unix();
  return f;
}

Result<Identity> IdentityFile::identity() const {
  auto secret = unb64_32(master_secret);
  if (!secret) return secret.error();
  Identity id = Identity::from_master(*secret);
  // The wipe must follow from_master, which needs the decoded bytes to build the bundle.
  wipe(*secret);
  return id;
}

const rec::Spec<IdentityFile>& IdentityFile::record_spec() {
  static const auto& spec = *new auto(rec::Spec<IdentityFile>::record("IdentityFile")
                               .no_array_form()
                               .required("master_secret", &IdentityFile::master_secret)
                               .required("created_at", &IdentityFile::created_at));
  return spec;
}

// The public keys and Device facts are not secret and are left alone. Each clone wipes its own
// text when it is destroyed.
MachineFile::~MachineFile() {
  wipe(machine_secret);
  wipe(account_dek);
}

Result<Machine> MachineFile::machine() const {
  auto secret = unb64_32(machine_secret);
  if (!secret) return secret.error();
  Machine m = Machine::from_secret(*secret);
  wipe(*secret);
  return m;
}

// Nothing is wiped here, because the decoded key is itself the result handed to the caller.
Result<Key32> MachineFile::dek() const { return unb64_32(account_dek); }

const rec::Spec<MachineFile>& MachineFile::record_spec() {
  // A record without "registered" still reads, as not registered, and an absent relay_url is
  // written as null.
  static const auto& spec = *new auto(rec::Spec<MachineFile>::record("MachineFile")
                               .no_array_form()
                               .required("machine_secret", &MachineFile::machine_secret)
                               .required("identity_pubkey", &MachineFile::identity_pubkey)
                               .required("content_pubkey", &MachineFile::content_pubkey)
                               .required("account_dek", &MachineFile::account_dek)
                               .required("name", &MachineFile::name)
                               .required("os", &MachineFile::os)
                               .required("os_version", &MachineFile::os_version)
                               .required("model", &MachineFile::model)
                               .defaulted("registered", &MachineFile::registered)
                               .optional("relay_url", &MachineFile::relay_url, rec::Emit::NullWhenAbsent)
                               .required("created_at", &MachineFile::created_at));
  return spec;
}

}  // namespace tavrin::keys
