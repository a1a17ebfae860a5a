// A value or an error: what fallible operations return instead of throwing.
// The usual error is an Error, one message text shown to users unchanged;
// code whose failures are data of their own (tool outcomes, validation,
// parsing) names its error type as the second argument.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrin_platform {

struct Error {
  std::string message;
};

// Thrown by Result::value() when it holds an error.
struct BadResultAccess : std::logic_error {
  explicit BadResultAccess(const std::string& message) : std::logic_error(message) {}
};

// The error side of a Result, spelled out at the return site where the error
// type alone would not say which side is meant: `return Err(std::string("..."))`.
template <class E>
struct Err {
  // A constructor rather than an aggregate: parenthesised initialisation of
  // an aggregate is not in every compiler the tree builds with.
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;
Err(const char*) -> Err<std::string>;

namespace result_detail {

// What a failed value() access reports: the error's own text where it has one.
template <class E>
std::string describe(const E& error) {
  if constexpr (std::is_same_v<E, Error>) {
    return error.message;
  } else if constexpr (std::is_convertible_v<const E&, std::string>) {
    return std::string(error);
  } else {
    return "Result holds an error";
  }
}

}  // namespace result_detail

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  // Default-constructible so that results can cross task boundaries.
  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // An error of a type distinct from the value needs no Err wrapper
  // (`co_return ToolError::from("...")`).
  Result(E error)
    requires(!std::is_same_v<T, E>)
      : v_(std::in_place_index<1>, std::move(error)) {}
  template <class E2>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  const std::string& message() const
    requires std::is_same_v<E, Error>
  {
    return error().message;
  }

  friend bool operator==(const Result&, const Result&) = default;

 private:
  void check() const {
    if (!ok()) throw BadResultAccess(result_detail::describe(std::get<1>(v_)));
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}
  template <class E2>
  Result(Err<E2> e) : error_(E(std::move(e.error))) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (error_) throw BadResultAccess(result_detail::describe(*error_));
  }
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return *std::move(error_); }
  const std::string& message() const
    requires std::is_same_v<E, Error>
  {
    return error_->message;
  }

 private:
  std::optional<E> error_;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

}  // namespace tavrin_platform
