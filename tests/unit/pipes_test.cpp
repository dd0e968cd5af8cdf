// The status pipe as each backend serves it: clients that come early, a name that is taken, the
// wake, messages beyond the limit, instances that cannot be made, and who may connect; and who
// may serve the command pipe natively.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/command_pipe.h"
#include "platform/pipe_namespace.h"
#include "platform/status_pipe.h"
#include "platform/wake.h"
#include "raw_pipes.h"
#include "session/converter_session.h"
#include "session/protocol.h"
#include "system_codes.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#endif

namespace {

using namespace std::chrono_literals;

TEST(StatusPipe, ClientThatCameBeforeTheConnectionStarts) {
  for (const bool stays : {true, false}) {
    platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
    const WString path =
        protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
    auto pipe = platform::CreateStatusPipe(path, protocol::kLargestMessageBytes, nullptr);
    ASSERT_NE(pipe, nullptr);
    EarlyClient client(path);
    if (!stays) client.Close();
    EXPECT_EQ(pipe->StartConnect(),
              stays ? platform::ConnectStart::Connected : platform::ConnectStart::Failed)
        << (stays ? "client stays" : "client has gone");
    if (stays) {
      EXPECT_TRUE(pipe->WaitForClient(0));
    }
  }
}

// A message of no bytes is a message, also when it is the first thing a client sends, before
// the helper has even started to wait for it.
TEST(StatusPipe, EmptyMessageFromAClientThatCameEarlyIsNoHangUp) {
  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  const WString path = protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
  auto pipe = platform::CreateStatusPipe(path, protocol::kLargestMessageBytes, nullptr);
  ASSERT_NE(pipe, nullptr);
  EarlyClient client(path);
  client.Send("");
  client.Send("ab");
  ASSERT_EQ(pipe->StartConnect(), platform::ConnectStart::Connected);
  ASSERT_TRUE(pipe->WaitForClient(0));
  std::vector<uint8_t> buffer(protocol::kStatusReadBytes);
  std::vector<uint32_t> counts;
  for (int i = 0; i < 2; ++i) {
    platform::ReadPiece piece;
    platform::ReadStart start = pipe->StartRead(buffer.data(), protocol::kStatusReadBytes, piece);
    if (start == platform::ReadStart::Pending) {
      ASSERT_EQ(pipe->WaitForRead(10000, piece), platform::ReadWait::Data);
      start = platform::ReadStart::Data;
    }
    ASSERT_EQ(start, platform::ReadStart::Data) << "read " << i;
    counts.push_back(piece.count);
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{0, 2}));
}

TEST(StatusPipe, NameThatIsTakenMakesNoSecondInstance) {
#ifdef _WIN32
  // Wine 8 serves a second instance even when the first asked to be the only first one; real
  // Windows refuses it. The check stands for Windows and for the native build.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  }
#endif
  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  const WString path = protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
  auto first = platform::CreateStatusPipe(path, protocol::kLargestMessageBytes, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(platform::CreateStatusPipe(path, protocol::kLargestMessageBytes, nullptr), nullptr);
}

TEST(StatusPipe, WakeEndsAWaitAtOnceButWhatHasArrivedStillCounts) {
  // Far longer than any wait here should last: a wake that does not work shows as a wait that
  // runs to its end.
  const uint32_t kLongWait = 120000;
  const auto kHangLimit = 60s;
  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  const WString path = protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
  const std::unique_ptr<platform::Wake> wake = platform::CreateWake();
  ASSERT_NE(wake, nullptr);
  auto pipe = platform::CreateStatusPipe(path, protocol::kLargestMessageBytes, wake.get());
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(pipe->StartConnect(), platform::ConnectStart::Pending);

  // Raised by another thread while the wait for a client is under way.
  auto begin = std::chrono::steady_clock::now();
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    wake->Raise();
  });
  EXPECT_FALSE(pipe->WaitForClient(kLongWait)) << "no client came";
  raiser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kHangLimit) << "the wake ended the wait";

  // Once raised it stays raised, but a client that has come is still seen.
  EarlyClient client(path);
  EXPECT_TRUE(pipe->WaitForClient(kLongWait));

  std::vector<uint8_t> buffer(protocol::kStatusReadBytes);
  platform::ReadPiece piece;
  ASSERT_EQ(pipe->StartRead(buffer.data(), protocol::kStatusReadBytes, piece),
            platform::ReadStart::Pending);
  begin = std::chrono::steady_clock::now();
  EXPECT_EQ(pipe->WaitForRead(kLongWait, piece), platform::ReadWait::Timeout)
      << "nothing was written";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kHangLimit) << "the wake ended the wait";

  const std::vector<uint8_t> message = {'h', 0, 'i', 0, 0, 0};
  client.Send(message);
  EXPECT_EQ(pipe->WaitForRead(kLongWait, piece), platform::ReadWait::Data);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + piece.count), message);
}

#ifndef _WIN32
TEST(StatusPipe, MessageBeyondTheLimitIsDroppedUnreadAndTheNextOneIsHandedOut) {
  const size_t limit = protocol::kLargestMessageBytes;
  const struct {
    size_t size;
    bool handedOut;
  } cases[] = {{limit, true}, {limit + 2, false}, {3 * limit, false}};
  for (const auto& c : cases) {
    platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
    const WString path =
        protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
    auto pipe = platform::CreateStatusPipe(path, limit, nullptr);
    ASSERT_NE(pipe, nullptr);
    EarlyClient client(path);
    ASSERT_EQ(pipe->StartConnect(), platform::ConnectStart::Connected);
    const std::vector<uint8_t> big(c.size, 'x');
    const std::vector<uint8_t> next = {'n', 0, 0, 0};
    client.Send(big);
    client.Send(next);

    // The pieces handed out, up to and including the next message.
    std::vector<uint8_t> buffer(protocol::kStatusReadBytes);
    size_t bigBytes = 0;
    size_t droppedPieces = 0;
    for (;;) {
      platform::ReadPiece piece;
      platform::ReadStart start = pipe->StartRead(buffer.data(), protocol::kStatusReadBytes, piece);
      if (start == platform::ReadStart::Pending) {
        start = pipe->WaitForRead(20000, piece) == platform::ReadWait::Data
                    ? platform::ReadStart::Data
                    : platform::ReadStart::Failed;
      }
      ASSERT_EQ(start, platform::ReadStart::Data) << c.size;
      const std::vector<uint8_t> got(buffer.begin(), buffer.begin() + piece.count);
      if (got == next) break;
      // A dropped message is still heard of, as a piece with nothing in it.
      if (piece.dropped) {
        EXPECT_EQ(piece.count, 0u) << c.size;
        ++droppedPieces;
      }
      ASSERT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 'x'; }))
          << c.size;
      bigBytes += piece.count;
    }
    EXPECT_EQ(bigBytes, c.handedOut ? c.size : 0u) << "a message of " << c.size << " bytes";
    EXPECT_EQ(droppedPieces, c.handedOut ? 0u : 1u) << "a message of " << c.size << " bytes";
  }
}
#endif

// A status pipe that cannot be made says why, with the system's code.
TEST(StatusPipe, InstanceThatCannotBeMadeGivesTheSystemsReason) {
  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  ASSERT_TRUE(pipes.Ready());
  const WString taken = protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
  auto first = platform::CreateStatusPipe(taken, protocol::kLargestMessageBytes, nullptr);
  ASSERT_NE(first, nullptr);
#ifdef _WIN32
  // Wine serves a second instance of a name that is taken (see
  // NameThatIsTakenMakesNoSecondInstance).
  const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  const bool wine = false;
#endif
  const struct {
    const char* what;
    WString path;
    uint32_t code;
  } cases[] = {
      // Short enough for any prefix the namespace hands out, which leaves room for 46 bytes.
      {"folder that is not there", pipes.Prefix() + u"no such folder/status",
       CODE_ON_THIS_BUILD(ENOENT, kNotOnThisBuild)},
      {"name that another instance holds", taken,
       wine ? kNotOnThisBuild : CODE_ON_THIS_BUILD(EADDRINUSE, ERROR_ACCESS_DENIED)},
      // Natively a socket's address holds 107 bytes of its path at most. Windows takes 256
      // characters of a pipe's name, but which code a longer one gives differs between Windows
      // and Wine (ERROR_FILENAME_EXCED_RANGE there), so the case is left to the native build.
      {"path longer than the system holds", pipes.Prefix() + WString(300, u'n'),
       CODE_ON_THIS_BUILD(ENAMETOOLONG, kNotOnThisBuild)},
      {"empty path", WString(), CODE_ON_THIS_BUILD(ENOENT, ERROR_PATH_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    if (c.code == kNotOnThisBuild) continue;
    platform::SystemError error;
    const auto pipe =
        platform::CreateStatusPipe(c.path, protocol::kLargestMessageBytes, nullptr, error);
    EXPECT_EQ(pipe, nullptr) << c.what;
    EXPECT_EQ(error.code, c.code) << c.what << ": " << text::ToUtf8(platform::SystemText(error));
  }
  // The name that was refused to the second instance is still served by the first.
  EarlyClient client(taken);
  EXPECT_EQ(first->StartConnect(), platform::ConnectStart::Connected);
}

#ifndef _WIN32
// A user other than the one that runs the tests.
constexpr uid_t kAnotherUser = 65534;

// Natively the run's private folder keeps other users away from the socket, and the peer's
// user, which the system tells, is checked besides. Here the socket stands where another user
// may reach it: that user's client is turned away while it is still connected, and the
// listener waits on for the user's own.
TEST(StatusPipe, ClientOfAnotherUserIsTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
  char folder[] = "/tmp/tw-peer.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr) << std::strerror(errno);
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove{folder};
  ASSERT_EQ(::chmod(folder, 0755), 0) << std::strerror(errno);
  const std::string socketPath = std::string(folder) + "/status";
  const WString path = text::FromUtf8(socketPath);
  auto pipe = platform::CreateStatusPipe(path, protocol::kLargestMessageBytes, nullptr);
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(::chmod(socketPath.c_str(), 0777), 0) << std::strerror(errno);

  // The other user's client says when it has connected and written, and stays until told.
  int said[2];
  int told[2];
  ASSERT_EQ(::pipe(said), 0);
  ASSERT_EQ(::pipe(told), 0);
  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0) << std::strerror(errno);
  if (stranger == 0) {
    ::close(said[0]);
    ::close(told[1]);
    if (::setgid(kAnotherUser) != 0 || ::setuid(kAnotherUser) != 0) ::_exit(10);
    const sockaddr_un address = SocketAddress(path);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(11);
    }
    if (::send(fd, "s\0\0\0", 4, 0) != 4) ::_exit(12);
    if (::write(said[1], "c", 1) != 1) ::_exit(13);
    char done;
    static_cast<void>(::read(told[0], &done, 1));
    ::_exit(0);
  }
  ::close(said[1]);
  ::close(told[0]);
  pollfd ready{said[0], POLLIN, 0};
  char connected = 0;
  const bool heard = ::poll(&ready, 1, 10000) == 1 && ::read(said[0], &connected, 1) == 1;
  EXPECT_TRUE(heard) << "the other user's client did not connect";
  if (heard) {
    EXPECT_EQ(pipe->StartConnect(), platform::ConnectStart::Pending);
    EXPECT_FALSE(pipe->WaitForClient(200));
  }

  EarlyClient own(path);
  own.Send(std::string("o\0\0\0", 4));
  ASSERT_EQ(pipe->StartConnect(), platform::ConnectStart::Connected);
  std::vector<uint8_t> buffer(protocol::kStatusReadBytes);
  platform::ReadPiece piece;
  platform::ReadStart start = pipe->StartRead(buffer.data(), protocol::kStatusReadBytes, piece);
  if (start == platform::ReadStart::Pending &&
      pipe->WaitForRead(10000, piece) == platform::ReadWait::Data) {
    start = platform::ReadStart::Data;
  }
  ASSERT_EQ(start, platform::ReadStart::Data);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + piece.count), std::string("o\0\0\0", 4));

  ::close(told[1]);
  ::close(said[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stranger's status " << status;
}
#endif

#ifndef _WIN32
// A squatter that listens on the command pipe's name, hands its socket to a child of its own, and
// ends. The system names the process that listened as the peer, which has ended by the time the
// helper asks: whoever holds the socket now cannot be asked about, and is no converter. The
// listener of the test's own, which is not the converter either, is refused the same way.
TEST(CommandPipe, ListenerThatHasEndedIsRefused) {
  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  const WString path = protocol::CommandPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
  pipes.RemoveAtEnd(path);
  // The child keeps the socket until the test closes its end of this pipe, or ends.
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0) << std::strerror(errno);
  if (squatter == 0) {
    ::close(held[1]);
    const sockaddr_un address = SocketAddress(path);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
      ::_exit(10);
    }
    const pid_t keeper = ::fork();
    if (keeper < 0) ::_exit(11);
    if (keeper == 0) {
      char byte;
      while (::read(held[0], &byte, 1) != 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(held[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the squatter's status " << status;
  const platform::PeerCheck notTheConverter = [](uint32_t) { return false; };
  std::unique_ptr<platform::CommandPipeClient> pipe;
  EXPECT_EQ(platform::OpenCommandPipe(path, notTheConverter, pipe), platform::PipeOpen::Stranger);
  EXPECT_EQ(pipe, nullptr);
  ::close(held[1]);
}
#endif

#ifdef _WIN32
// The status pipe's access list, as the system gives it back: the user and the system, nobody
// else. The default list would let every other user of the machine in with read access.
TEST(StatusPipe, AccessListHoldsTheUserAndTheSystemOnly) {
  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  const WString path = protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
  auto pipe = platform::CreateStatusPipe(path, protocol::kLargestMessageBytes, nullptr);
  ASSERT_NE(pipe, nullptr);
  const HANDLE client = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ,
                                      0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = ::GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &dacl, nullptr, &descriptor);
  ::CloseHandle(client);
  ASSERT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "no access list: everybody may open the pipe";

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<uint8_t> user(256);
  DWORD size = 0;
  const BOOL gotUser =
      ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
  ::CloseHandle(token);
  ASSERT_TRUE(gotUser);
  const PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  std::vector<uint8_t> system(SECURITY_MAX_SID_SIZE);
  DWORD systemSize = static_cast<DWORD>(system.size());
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &systemSize));

  bool userAllowed = false;
  bool systemAllowed = false;
  EXPECT_EQ(dacl->AceCount, 2u);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &entry));
    const auto* header = static_cast<ACE_HEADER*>(entry);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    const PSID sid = &allowed->SidStart;
    if (::EqualSid(sid, userSid)) {
      userAllowed = true;
    } else if (::EqualSid(sid, system.data())) {
      systemAllowed = true;
    } else {
      ADD_FAILURE() << "entry " << i << " lets somebody else in";
    }
  }
  EXPECT_TRUE(userAllowed);
  EXPECT_TRUE(systemAllowed);
  ::LocalFree(descriptor);
}
#endif

}  // namespace
