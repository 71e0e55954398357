#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kmr::platform {

// Typed information an error carries so that callers several layers up can
// recognise it (an API error reply, for example). Derive from it and find it
// again with Error::find<T>().
class ErrorDetail {
public:
  virtual ~ErrorDetail() = default;
};

// An error value: the text printed after "error: ", an optional cause (the
// error it wraps) and an optional typed detail.
class Error {
public:
  explicit Error(std::string message,
                 std::shared_ptr<const ErrorDetail> detail = nullptr);

  // "<context>: <message>", with this error kept as the cause (its detail
  // stays findable). The one way to put context before an error.
  Error wrap(std::string_view context) const;

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorDetail* detail() const { return detail_.get(); }

  // The first detail of type T along the cause chain (this error first), or
  // nullptr.
  template <typename T> const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail())) {
        return d;
      }
    }
    return nullptr;
  }

private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <typename T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for `return fail("message");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

} // namespace kmr::platform
