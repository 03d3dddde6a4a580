#pragma once
// Every fallible operation answers Result<T>: the value, or an Error. The
// Error is the exact user-facing text, and beside it a kind (and, for a
// failed system call, the errno) that callers branch on instead of
// comparing texts. Results cannot be dropped unread: the type is
// [[nodiscard]].
//
// NV_TRY(name, expression) declares `name` as the value of a Result, or
// returns its Error from the enclosing function (which answers a Result).
#include <concepts>
#include <expected>
#include <string>
#include <utility>

namespace norvelta {

// What went wrong, for the callers that act differently on some failures.
// Most errors carry only their text (`unspecified`).
enum class ErrorKind : unsigned char {
  unspecified,
  // A system call failed; code() is its errno.
  os,
  // The path names something other than a regular file (a folder, a FIFO,
  // a device, a socket).
  not_regular_file,
  // A URL names a scheme that this program does not fetch.
  unsupported_scheme,
};

// The text of a failure and its kind. It is the text as far as every
// reader of the text is concerned (it is a std::string), so the texts are
// written, joined and compared exactly as before.
class Error : public std::string {
 public:
  Error() = default;
  // A literal converts implicitly (`ok ? "" : result.error()`); a
  // std::string only explicitly, so that a text and an Error never convert
  // into each other both ways (`ok ? std::string() : result.error()`).
  Error(const char* text) : std::string(text) {}
  explicit Error(std::string text) : std::string(std::move(text)) {}
  Error(std::string text, ErrorKind kind, int code = 0) : std::string(std::move(text)), kind_(kind), code_(code) {}

  const std::string& text() const& { return *this; }
  ErrorKind kind() const { return kind_; }
  // The errno of an `os` error, else 0.
  int code() const { return code_; }

 private:
  ErrorKind kind_ = ErrorKind::unspecified;
  int code_ = 0;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base base) : Base(std::move(base)) {}

  // Only for two Results of the same type, with no conversion on either
  // side: a value compared with a Result takes std::expected's own
  // comparison, which a friend taking Results would compete with through the
  // converting constructor.
  template <std::same_as<Result> L, std::same_as<Result> R>
  friend bool operator==(const L& a, const R& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

using Status = Result<void>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

inline std::unexpected<Error> fail(const char* text) { return std::unexpected<Error>(Error(text)); }

inline std::unexpected<Error> fail(std::string text, ErrorKind kind, int code = 0) {
  return std::unexpected<Error>(Error(std::move(text), kind, code));
}

}  // namespace norvelta

#define NV_TRY(name, expression)                                                   \
  auto name##_result_ = (expression);                                              \
  if (!name##_result_) return ::norvelta::fail(std::move(name##_result_).error()); \
  auto name = std::move(*name##_result_)  // NOLINT(bugprone-macro-parentheses): `name` declares the variable
