#include "cli/app/slots.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tavrin::app {

namespace {

// The type as its source spells it, so that the error says which part of
// the App is missing or doubled.
std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                  std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(type.name());
}

}  // namespace

std::size_t slot_index::draw() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1);
}

Slots::~Slots() {
  while (!order_.empty()) {
    auto [index, owned] = order_.back();
    order_.pop_back();
    // A slot destroyed before another's destructor runs is gone for it too.
    by_index_[index] = nullptr;
    owned.destroy(owned.object);
  }
}

void Slots::check_free(std::size_t index, const std::type_info& type) const {
  if (sealed_) throw std::logic_error(type_name(type) + " is installed in the App after its load");
  if (index < by_index_.size() && by_index_[index] != nullptr)
    throw std::logic_error(type_name(type) + " is installed in the App twice");
}

void Slots::put(std::size_t index, Owned owned) {
  std::unique_ptr<void, void (*)(void*)> guard(owned.object, owned.destroy);
  if (by_index_.size() <= index) by_index_.resize(index + 1, nullptr);
  order_.emplace_back(index, owned);
  guard.release();
  by_index_[index] = owned.object;
}

void Slots::missing(const std::type_info& type) {
  throw std::logic_error(type_name(type) + " is not installed in the App");
}

}  // namespace tavrin::app
