// Hiding the console window: the helper loads the window service only at that moment. A console
// under Wine has no window to hide, so the step that reaches the service is tried on its own.

#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/testing.h"

namespace {

// No window at all: the system's ShowWindow must be reached, and refuse it as the one the tests
// link refuses it.
TEST(HideConsoleWindow, ReachesTheSystemsShowWindow) {
  ::SetLastError(ERROR_SUCCESS);
  bool wasVisible = true;
  ASSERT_TRUE(platform::CallSystemShowWindow(nullptr, SW_HIDE, &wasVisible));
  const DWORD reached = ::GetLastError();
  // ShowWindow's answer is passed on: no window was visible before.
  EXPECT_FALSE(wasVisible);
  ::SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(::ShowWindow(nullptr, SW_HIDE), FALSE);
  const DWORD linked = ::GetLastError();
  EXPECT_NE(linked, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(reached, linked);
}

}  // namespace

#endif
