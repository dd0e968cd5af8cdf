#pragma once

// The other ends of the run's pipes, written with the system's own calls: a client that comes
// to the status pipe early, and a command pipe that another client has taken already.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

#ifndef _WIN32
// The socket address of a pipe's path, natively.
inline sockaddr_un SocketAddress(const WString& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  text::ToUtf8(path).copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}
#endif

// A client that opens the status pipe before the listener starts its connection: one that
// stays is the converter, already connected; one that has gone again makes the start fail, and
// the listener then makes a new instance.
class EarlyClient {
 public:
  explicit EarlyClient(const WString& path) {
#ifdef _WIN32
    m_handle = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_WRITE, 0,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(m_handle, INVALID_HANDLE_VALUE);
#else
    sockaddr_un address = SocketAddress(path);
    m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
#endif
  }
  ~EarlyClient() { Close(); }
  // One message of these bytes.
  void Send(const std::string& bytes) {
#ifdef _WIN32
    DWORD written = 0;
    EXPECT_TRUE(
        ::WriteFile(m_handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
#else
    EXPECT_EQ(::send(m_fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
#endif
  }
  // One message, as the converter writes it.
  void Send(const std::vector<uint8_t>& message) {
#ifdef _WIN32
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(m_handle, message.data(), static_cast<DWORD>(message.size()), &written,
                            nullptr));
#else
    // A message larger than the send buffer would not go at all; the buffer is only ever
    // raised, since it still holds the messages sent before.
    const int wanted = static_cast<int>(2 * message.size() + 4096);
    int current = 0;
    socklen_t length = sizeof current;
    EXPECT_EQ(::getsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &current, &length), 0);
    if (current < wanted &&
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != 0) {
      ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    }
    EXPECT_EQ(::send(m_fd, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
#endif
  }
  void Close() {
#ifdef _WIN32
    if (m_handle != INVALID_HANDLE_VALUE) ::CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
#else
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
  int m_fd = -1;
#endif
};

#ifdef _WIN32
using RawPipeServer = HANDLE;
#else
using RawPipeServer = int;
#endif

// A command pipe of one instance that never serves a client: the first client that comes takes
// it, and it stays taken, also once that client has closed its end.
inline RawPipeServer MakeOneClientCommandPipe(const WString& path) {
#ifdef _WIN32
  const HANDLE server = ::CreateNamedPipeW(
      reinterpret_cast<const wchar_t*>(path.c_str()), PIPE_ACCESS_DUPLEX,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  EXPECT_NE(server, INVALID_HANDLE_VALUE);
#else
  sockaddr_un address = SocketAddress(path);
  const int server = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No connection is ever accepted: one waiting client fills the queue, and stays in it once
  // closed.
  EXPECT_EQ(::listen(server, 0), 0);
#endif
  return server;
}

// A command pipe whose only instance is already taken by another client: it exists, but the
// helper cannot open it.
class BusyCommandPipe {
 public:
  explicit BusyCommandPipe(const WString& path) : m_server(MakeOneClientCommandPipe(path)) {
#ifdef _WIN32
    m_client = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()),
                             GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(m_client, INVALID_HANDLE_VALUE);
#else
    sockaddr_un address = SocketAddress(path);
    m_client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(m_client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
#endif
  }
  ~BusyCommandPipe() {
#ifdef _WIN32
    ::CloseHandle(m_client);
    ::CloseHandle(m_server);
#else
    ::close(m_client);
    ::close(m_server);
#endif
  }

 private:
  RawPipeServer m_server;
#ifdef _WIN32
  HANDLE m_client = INVALID_HANDLE_VALUE;
#else
  int m_client = -1;
#endif
};

// A stranger's command pipe, there before the converter makes its own: it takes one client and
// never serves it, so that once the client has closed its end the pipe stays taken, and after
// the given time the stranger goes and the name is free again.
class StrangerOnCommandPipe {
 public:
  StrangerOnCommandPipe(const WString& path, std::chrono::milliseconds stays)
      : m_server(MakeOneClientCommandPipe(path)), m_path(text::ToUtf8(path)) {
    m_leaving = std::thread([this, stays] {
      std::this_thread::sleep_for(stays);
      Leave();
    });
  }
  ~StrangerOnCommandPipe() { m_leaving.join(); }
  StrangerOnCommandPipe(const StrangerOnCommandPipe&) = delete;
  StrangerOnCommandPipe& operator=(const StrangerOnCommandPipe&) = delete;

 private:
  void Leave() {
#ifdef _WIN32
    ::CloseHandle(m_server);
#else
    ::close(m_server);
    ::unlink(m_path.c_str());
#endif
  }

  RawPipeServer m_server;
  std::string m_path;  // the socket file, natively
  std::thread m_leaving;
};
