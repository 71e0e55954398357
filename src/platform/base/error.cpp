/*
 * Builds error values and puts context before them; wrap copies the error into a shared cause, so
 * the original stays unchanged.
 */
#include "platform/base/error.h"

namespace kmr::platform {

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
    : message_(std::move(message)), detail_(std::move(detail)) {}

Error Error::wrap(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += message_;
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

} // namespace kmr::platform
