/*
 * Derives a fixed 72-character lock name from any session name.
 */
#include "session_lock_name.h"

#include <vector>

#include "base/sha256.h"
#include "platform/registry.h"

WString SessionLockName(const WString& sessionName) {
  // Folded before hashing, since "Demo" and "demo" would otherwise hash apart.
  const std::vector<uint8_t> bytes = text::ToUtf16Le(platform::FoldKeyName(sessionName));
  return u"Session-" + text::FromUtf8(sha256::ToHex(sha256::Of(bytes.data(), bytes.size())));
}
