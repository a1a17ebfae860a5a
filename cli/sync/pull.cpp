#include "cli/sync/pull.hpp"

namespace tavrin::sync {

// Nothing is taken in yet: blobs stay on the relay for a later pull.
tavrin_platform::Task<void> pull(app::App&, std::string, std::string, tavrin_platform::CancellationToken) {
  co_return;
}

}  // namespace tavrin::sync
