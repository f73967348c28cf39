// Error values shared by every library and the server.
//
// An `Error` is a chain of context messages, outermost first, over a root
// cause. `what()` is the outermost message (what a reply or log line shows);
// `debug()` prints the whole chain. Errors travel as values through
// `Result<T>`; no exception crosses a library boundary.
//
// Thread safety: plain values; distinct objects may be used from any thread.
#pragma once

#include <cassert>
#include <optional>
#include <string_view>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace common {

// What kind of failure an error is, chosen where it arises, so that the
// server answers it with the right status without reading its text. Most
// errors are faults inside the server or its files (`internal`, the
// default); the others say the request or the server's state is why.
enum class ErrorKind : unsigned char {
  internal,             // a fault inside the server, a file or a peer
  invalid_argument,     // the request itself is wrong
  failed_precondition,  // the server is not in a state to do it (no graph)
  not_found,            // the request names something that does not exist
  cancelled,            // the work was stopped before it ended
  unavailable,          // a peer or resource is not reachable now
};

class Error {
 public:
  // An error whose root cause is `message`.
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An error made from a plain text, whose debug form is the text quoted and
  // escaped (as opposed to a chain of contexts).
  static Error from_text(std::string text) {
    Error e(std::move(text));
    e.quoted_ = true;
    return e;
  }

  // An error of `kind` whose root cause is `message`.
  static Error of_kind(ErrorKind kind, std::string message) {
    Error e(std::move(message));
    e.kind_ = kind;
    return e;
  }

  // The kind; a context added later keeps it.
  ErrorKind kind() const { return kind_; }

  // Returns this error wrapped in an outer context message.
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    quoted_ = false;
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // The outermost message.
  const std::string& what() const { return chain_.front(); }
  // The innermost message (the root cause).
  const std::string& root_cause() const { return chain_.back(); }
  // Every message, outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }

  // The debug form: the outermost message, then "Caused by:" and the causes
  // numbered from the outside in; a text error prints quoted and escaped.
  std::string debug() const;

  // The whole chain on one line, outermost first: "A: B: C"; a message
  // that repeats the one before it is left out.
  std::string chain_text() const;

 private:
  std::vector<std::string> chain_;
  bool quoted_ = false;
  ErrorKind kind_ = ErrorKind::internal;
};

// Quotes `text` in double quotes, escaping quotes, backslashes and control
// characters.
std::string quote_escaped(std::string_view text);

// A value of T or an error E. g++ 12 has no std::expected.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // REQUIRES: !ok().
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or an error E.
struct Ok {};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Ok) {}                                   // NOLINT
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(failed_); return error_.value(); }
  E&& error() && { assert(failed_); return std::move(*error_); }

 private:
  std::optional<E> error_;
  bool failed_ = false;
};

}  // namespace common
