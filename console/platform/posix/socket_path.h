#pragma once

// The address of a Unix-domain socket for a pipe path.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "base/text.h"

namespace platform {

// False when the path does not fit in a socket address.
inline bool MakeSocketAddress(const WString& path, sockaddr_un& address, std::string& utf8) {
  utf8 = text::ToUtf8(path);
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (utf8.empty() || utf8.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, utf8.data(), utf8.size());
  return true;
}

}  // namespace platform
