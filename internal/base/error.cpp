/*
 * Builds errors as chains of shared, constant records and searches those chains. Each constructor
 * or wrapper fills a new Rep while it is still mutable and then holds it as const, so copies of an
 * Error can share it. Is starts at the outermost error and follows Cause until a match or the end.
 */
#include "internal/base/error.h"

namespace viza::base {

Error::Error(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep_ = std::move(rep);
}

Error::Error(const Sentinel& s) {
  auto rep = std::make_shared<Rep>();
  rep->text = s.text;
  // Only the address is kept, so the sentinel must outlive each error made from it.
  rep->sentinel = &s;
  rep_ = std::move(rep);
}

Error Wrap(Error cause, std::string_view prefix) {
  std::string text;
  // The 2 is for the ": " between prefix and cause.
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix).append(": ").append(cause.Message());
  // The text is complete before cause is moved away, since it is built from cause's message.
  return WrapWithText(std::move(cause), std::move(text));
}

Error WrapWithText(Error cause, std::string text) {
  auto rep = std::make_shared<Error::Rep>();
  rep->text = std::move(text);
  rep->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::shared_ptr<const Error::Rep>(std::move(rep)));
}

Error WrapText(const Error& cause, std::string_view prefix) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix).append(": ").append(cause.Message());
  return Error(std::move(text));
}

bool Is(const Error& err, const Sentinel& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SentinelID() == &target) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

namespace internal {
void DieOnBadAccess(const Error* err) {
  if (err != nullptr) {
    std::fprintf(stderr, "fatal: value of a failed result: %s\n", err->Message().c_str());
  } else {
    std::fprintf(stderr, "fatal: error of a successful result\n");
  }
  std::abort();
}
}  // namespace internal

}  // namespace viza::base
