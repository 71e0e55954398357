/*
 * Builds errors and links them to their causes. wrapping takes the finished message as given,
 * while wrap first joins context and message, then passes a copy of itself as the cause.
 */
#include "platform/error.h"

namespace kmr::platform {

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
    : message_(std::move(message)), detail_(std::move(detail)) {}

Error Error::wrapping(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::wrap(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += message_;
  return wrapping(std::move(text), *this);
}

} // namespace kmr::platform
