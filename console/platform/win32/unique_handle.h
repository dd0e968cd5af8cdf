#pragma once

// The owner of one Windows handle: closed exactly once, when the owner goes.

#include <windows.h>

#include <utility>

namespace platform {

template <typename Traits>
class UniqueHandleT {
  static HANDLE Invalid() { return Traits::Invalid(); }


 public:
  UniqueHandleT() = default;
  explicit UniqueHandleT(HANDLE handle) : m_handle(handle) {}
  ~UniqueHandleT() { reset(); }
  UniqueHandleT(UniqueHandleT&& other) noexcept : m_handle(other.release()) {}
  UniqueHandleT& operator=(UniqueHandleT&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandleT(const UniqueHandleT&) = delete;
  UniqueHandleT& operator=(const UniqueHandleT&) = delete;

  HANDLE get() const { return m_handle; }
  explicit operator bool() const { return m_handle != Invalid() && m_handle != nullptr; }
  HANDLE release() { return std::exchange(m_handle, Invalid()); }
  void reset(HANDLE handle = Invalid()) {
    if (*this) ::CloseHandle(m_handle);
    m_handle = handle;
  }

 private:
  HANDLE m_handle = Invalid();
};

// Files and pipes report failure as INVALID_HANDLE_VALUE, events, threads and processes as null.
struct FileHandleTraits {
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
};
struct NullHandleTraits {
  static HANDLE Invalid() { return nullptr; }
};
using UniqueFile = UniqueHandleT<FileHandleTraits>;
using UniqueHandle = UniqueHandleT<NullHandleTraits>;

}  // namespace platform
