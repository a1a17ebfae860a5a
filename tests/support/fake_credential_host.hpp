// The application state's credential side for tests: the record behind a
// lock, update_credentials with the real stamping and saving of
// credentials.json (in a temp data directory), and counters for the blob
// pushes and "roster.changed" events the real state would make.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "cli/config/credential_host.hpp"

namespace tavrin_test {

class FakeCredentialHost : public tavrin::app::CredentialHost {
 public:
  explicit FakeCredentialHost(std::filesystem::path home);

  void read_credentials(const Read& read) const override;
  tavrin_platform::Result<void> update_credentials(std::string_view kind, const Edit& edit) override;
  std::shared_ptr<tavrin_platform::http::Client> http_client() const override { return client_; }
  tavrin_platform::TaskGroup& tasks() override { return tasks_; }
  // Ends what the host's users left running before the host goes.
  ~FakeCredentialHost() override;

  // A copy of the record, taken under the lock.
  tavrin::credentials::Credentials snapshot() const;
  void set(tavrin::credentials::Credentials c);

  const std::filesystem::path home;
  bool has_identity = true;  // pushes happen only with an identity
  bool quiet = false;        // events are dropped while quiet
  std::atomic<int> pushes{0};
  std::atomic<int> events{0};

 private:
  mutable std::mutex mu_;
  tavrin::credentials::Credentials credentials_;
  std::shared_ptr<tavrin_platform::http::Client> client_;
  tavrin_platform::TaskGroup tasks_{"fake credential host"};
};

}  // namespace tavrin_test
