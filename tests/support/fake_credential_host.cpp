/*
 * Keeps a credentials record behind a mutex and writes it to disk after each update, counting the
 * push and event that follow.
 */
#include "support/fake_credential_host.hpp"

#include "cli/config/config.hpp"
#include "support/async.hpp"

namespace tavrin_test {

FakeCredentialHost::FakeCredentialHost(std::filesystem::path h)
    : home(std::move(h)), client_(std::make_shared<tavrin_platform::http::Client>()) {}

// Runs before the members are destroyed, so the tasks end while the record and client still exist.
FakeCredentialHost::~FakeCredentialHost() { end_tasks(tasks_); }

void FakeCredentialHost::read_credentials(const Read& read) const {
  std::lock_guard g(mu_);
  read(credentials_);
}

tavrin_platform::Result<void> FakeCredentialHost::update_credentials(std::string_view kind, const Edit& edit) {
  // Saving works from this copy, so readers are not blocked during the file write.
  tavrin::credentials::Credentials copy;
  {
    std::lock_guard g(mu_);
    edit(credentials_);
    credentials_.touch(kind);
    copy = credentials_.copy();
  }
  auto saved = tavrin::config::write_json_private(tavrin::credentials::Credentials::path_in(home), copy);
  // A failed save leaves the edit in memory but counts nothing.
  if (!saved) return saved;
  if (has_identity) ++pushes;
  if (!quiet) ++events;
  return {};
}

tavrin::credentials::Credentials FakeCredentialHost::snapshot() const {
  std::lock_guard g(mu_);
  return credentials_.copy();
}

void FakeCredentialHost::set(tavrin::credentials::Credentials c) {
  std::lock_guard g(mu_);
  credentials_ = std::move(c);
}

}  // namespace tavrin_test
