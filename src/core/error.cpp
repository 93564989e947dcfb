/*
 * Builds an Error's full text once at construction, joining the message and the cause's text with
 * ": ", and Wrap makes the exception being handled the cause.
 */
#include "core/error.h"

namespace molv {

void Error::compose() {
  text_ = message_;
  if (!cause_) return;
  try {
    std::rethrow_exception(cause_);
  } catch (const Error& e) {
    if (!text_.empty()) text_ += ": ";
    text_ += e.Text();
  } catch (const std::exception& e) {
    if (!text_.empty()) text_ += ": ";
    text_ += e.what();
  } catch (...) {
    if (!text_.empty()) text_ += ": ";
    text_ += "unknown error";
  }
}

Error Wrap(std::string message) { return Error(std::move(message), std::current_exception()); }

}  // namespace molv
