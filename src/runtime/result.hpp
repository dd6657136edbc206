// A value or a one-line error text: the return type of every fallible operation.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace skerrow {

struct Error {
  std::string text;
  std::error_code code{};  // the system's error behind the text, where there is one
};

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).text; }
  const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// For operations that give nothing but success or an error.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

// An operating-system error as the program displays it: the system message, then " (os error N)".
std::string os_error_text(const std::error_code& ec);

}  // namespace skerrow
