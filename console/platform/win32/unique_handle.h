#pragma once

// The owner of one Windows handle: closed exactly once, when the owner goes. The traits say
// which value stands for no handle and how a handle of their kind is closed, so that kernel
// objects and registry keys share the one owner.

#include <windows.h>

#include <utility>

namespace platform {

template <typename Traits>
class UniqueHandleT {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandleT() = default;
  explicit UniqueHandleT(Handle handle) : m_handle(handle) {}
  ~UniqueHandleT() { reset(); }
  UniqueHandleT(UniqueHandleT&& other) noexcept : m_handle(other.release()) {}
  UniqueHandleT& operator=(UniqueHandleT&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandleT(const UniqueHandleT&) = delete;
  UniqueHandleT& operator=(const UniqueHandleT&) = delete;

  Handle get() const { return m_handle; }
  explicit operator bool() const { return m_handle != Traits::Invalid() && m_handle != nullptr; }
  Handle release() { return std::exchange(m_handle, Traits::Invalid()); }
  void reset(Handle handle = Traits::Invalid()) {
    if (*this) Traits::Close(m_handle);
    m_handle = handle;
  }

 private:
  Handle m_handle = Traits::Invalid();
};

// Files and pipes report failure as INVALID_HANDLE_VALUE, events, threads and processes as null.
struct FileHandleTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle handle) { ::CloseHandle(handle); }
};
struct NullHandleTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle handle) { ::CloseHandle(handle); }
};
// A registry key is no kernel handle: it has a type of its own and its own close.
struct RegKeyTraits {
  using Handle = HKEY;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle key) { ::RegCloseKey(key); }
};
// A loaded DLL is released with FreeLibrary.
struct ModuleTraits {
  using Handle = HMODULE;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle module) { ::FreeLibrary(module); }
};
using UniqueFile = UniqueHandleT<FileHandleTraits>;
using UniqueHandle = UniqueHandleT<NullHandleTraits>;
using UniqueRegKey = UniqueHandleT<RegKeyTraits>;
using UniqueModule = UniqueHandleT<ModuleTraits>;

}  // namespace platform
