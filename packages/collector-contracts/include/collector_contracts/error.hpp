// General error values and results shared by every package.
#pragma once

#include <cassert>
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace collector_contracts::error {

// An error: the outermost message first, then the chain of causes, innermost last.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error under a context line that names the failed step.
  [[nodiscard]] Error context(std::string line) && {
    chain_.insert(chain_.begin(), std::move(line));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string line) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(line));
  }

  // The outermost message (logs, status texts).
  [[nodiscard]] const std::string& message() const {
    static const std::string kEmpty;
    return chain_.empty() ? kEmpty : chain_.front();
  }
  // "top: cause: cause" on one line.
  [[nodiscard]] std::string chain_text() const {
    std::string out;
    for (const auto& part : chain_) {
      if (!out.empty()) out += ": ";
      out += part;
    }
    return out;
  }
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

// The general form of an error value; each layer declares `to_error` for its own error
// type beside it (found by argument-dependent lookup), keeping the layer's text and its
// cause as the chain.
inline Error to_error(Error error) { return error; }

// A layer's error type that has a `to_error`.
template <typename F>
concept ConvertibleError = !std::is_same_v<std::remove_cvref_t<F>, Error> && requires(const F& error) {
  { to_error(error) } -> std::same_as<Error>;
};

// A value or an error. Errors of a layer's own enum are carried as E.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design
  // A lower layer's error passed up as a general one.
  template <ConvertibleError F>
  requires std::is_same_v<E, Error> &&(!std::is_convertible_v<const F&, T>)Result(const F& error)
      : data_(std::in_place_index<1>, to_error(error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(data_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(data_));
  }

 private:
  std::variant<T, E> data_;
};

// Success without a value.
struct Unit {};
template <typename E = Error>
using Status = Result<Unit, E>;

}  // namespace collector_contracts::error

// Returns the error of `expr` (a Result or Status) from the enclosing function, which
// returns a Result of the same error type, or of Error when the error has a `to_error`.
#define VANTREL_RETURN_IF_ERROR(expr)                                     \
  do {                                                                    \
    auto&& vantrel_status_ = (expr);                                      \
    if (!vantrel_status_.ok()) return std::move(vantrel_status_).error(); \
  } while (false)

// Declares or assigns `lhs` from the value of `expr`, or returns its error as
// VANTREL_RETURN_IF_ERROR does. `lhs` may be a declaration: `VANTREL_ASSIGN_OR_RETURN(auto x, f())`.
#define VANTREL_ASSIGN_OR_RETURN(lhs, expr) \
  VANTREL_ASSIGN_OR_RETURN_IMPL_(VANTREL_ERROR_CONCAT_(vantrel_result_, __LINE__), lhs, expr)

#define VANTREL_ERROR_CONCAT_INNER_(a, b) a##b
#define VANTREL_ERROR_CONCAT_(a, b) VANTREL_ERROR_CONCAT_INNER_(a, b)
#define VANTREL_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr) \
  auto result = (expr);                                   \
  if (!result.ok()) return std::move(result).error();     \
  lhs = std::move(result).value()
