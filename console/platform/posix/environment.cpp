#include "platform/environment.h"

#include <cstdlib>
#include <string>

namespace platform {

bool EnvironmentValue(const WString& name, WString& value) {
  const std::string utf8Name = text::ToUtf8(name);
  // A name with '=' or a NUL cannot be one variable's; getenv would read part of it.
  if (utf8Name.empty() || utf8Name.find_first_of(std::string("=\0", 2)) != std::string::npos) {
    return false;
  }
  const char* found = std::getenv(utf8Name.c_str());
  if (found == nullptr) return false;
  value = text::FromUtf8(found);
  return true;
}

}  // namespace platform
