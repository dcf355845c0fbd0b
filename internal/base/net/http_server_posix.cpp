/*
 * Peeks one byte without taking it or blocking; end of stream and other errors mean closed, while
 * EAGAIN, EWOULDBLOCK and EINTR mean nothing yet.
 */
#include <sys/socket.h>

#include <cerrno>

#include "internal/base/net/http_internal.h"

namespace viza::base::internal {

PeekResult PeekSocket(std::intptr_t handle) {
  char byte;
  ssize_t n = ::recv(static_cast<int>(handle), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeekResult::kData;
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    return PeekResult::kClosed;
  }
  return PeekResult::kNothingYet;
}

}  // namespace viza::base::internal
