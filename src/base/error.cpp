/*
 * Builds immutable error nodes held by shared pointers, so copying an Error keeps the identity
 * that matching relies on.
 */
#include "base/error.h"

namespace sd {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::make_shared<const Error>(cause)})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error(std::move(text), cause);
}

// Compares node pointers, not text: two errors built separately with equal messages do not match.
bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace sd
