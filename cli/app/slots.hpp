// The parts of the App that belong to one subsystem each (its registry of
// waiters, its clock, its cache), held by type so that the kernel never
// names them. Each type has one slot, filled once at load, before any
// other thread sees the App; from then on a fetch only reads, so it needs
// no lock, and it costs an index into a vector: every type draws its index
// once, the first time it is named.
#pragma once

#include <cstddef>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tavrin::app {

namespace slot_index {
// The next free index; each type takes one, once.
std::size_t draw();
template <class T>
std::size_t of() {
  static const std::size_t index = draw();
  return index;
}
}  // namespace slot_index

class Slots {
 public:
  Slots() = default;
  // Destroys the slots in reverse order of installation.
  ~Slots();
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Builds the T of this store from `args`. A second T, or any install once
  // the store is sealed, is a programming error: std::logic_error naming T.
  template <class T, class... Args>
  T& install(Args&&... args) {
    const std::size_t index = slot_index::of<T>();
    check_free(index, typeid(T));
    auto made = std::make_unique<T>(std::forward<Args>(args)...);
    T& object = *made;
    put(index, Owned{made.release(), [](void* p) { delete static_cast<T*>(p); }});
    return object;
  }

  // The T installed; std::logic_error naming T when there is none.
  template <class T>
  T& get() const {
    const std::size_t index = slot_index::of<T>();
    if (index >= by_index_.size() || by_index_[index] == nullptr) missing(typeid(T));
    return *static_cast<T*>(by_index_[index]);
  }

  // Ends installation: the slots stay as they are for the store's life.
  void seal() { sealed_ = true; }
  bool sealed() const { return sealed_; }

 private:
  struct Owned {
    void* object;
    void (*destroy)(void*);
  };
  void check_free(std::size_t index, const std::type_info& type) const;
  // Takes `owned` into the slot; it is destroyed even when this throws.
  void put(std::size_t index, Owned owned);
  [[noreturn]] static void missing(const std::type_info& type);

  std::vector<void*> by_index_;
  // The slots in order of installation, each with its index.
  std::vector<std::pair<std::size_t, Owned>> order_;
  bool sealed_ = false;
};

}  // namespace tavrin::app
