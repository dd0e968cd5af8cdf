// The pipe names stand on the converter's command line, which every local user can read, so
// anyone may try to speak on them first: connect to the status pipe before the converter, or
// make the command pipe before it. The helper talks to the converter it started and to its own
// processes only. The strangers here are the stand-in converter started by the case itself,
// outside the helper, with a script of their own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "harness.h"

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A stand-in converter that is not the helper's: started by the case, outside the helper's job
// (natively its process group), with its own recording.
class Outsider {
 public:
  Outsider(Sandbox& sandbox, const std::string& script, const std::vector<std::string>& args)
      : m_sandbox(sandbox) {
    const std::string home = sandbox.InstallConverter("Outsider Home");
    sandbox.AddSession(home, "Outsider", script);
    m_record = sandbox.Root() + "/outsider-record.txt";
    RunOptions options;
    options.record = false;
    options.environment["TAVRENWICK_RECORD"] = sandbox.ProgramPath(m_record);
    options.environment["TAVRENWICK_READY"] =
        sandbox.ProgramPath(sandbox.Root() + "/outsider-ready");
    std::vector<std::string> argv = {home + "/" + ConverterFileName(sandbox.build()),
                                     "/Session:Outsider"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> command = sandbox.ProgramCommand(argv);
    std::vector<std::string> environment;
    for (const auto& [key, value] : sandbox.Environment(options)) {
      environment.push_back(key + "=" + value);
    }
    std::vector<char*> argPointers;
    for (const std::string& word : command) argPointers.push_back(const_cast<char*>(word.c_str()));
    argPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (const std::string& entry : environment)
      envPointers.push_back(const_cast<char*>(entry.c_str()));
    envPointers.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, as a process of another session of the user would have.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned = ::posix_spawnp(&m_pid, argPointers[0], nullptr, &attributes,
                                       argPointers.data(), envPointers.data());
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);
    if (spawned != 0) m_pid = -1;
  }

  ~Outsider() {
    if (m_pid <= 0) return;
    // Its script ends by itself; one that does not is ended, so that nothing is left behind.
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
      std::this_thread::sleep_for(milliseconds(50));
    }
    ADD_FAILURE() << "the outsider did not end by itself";
    ::kill(-m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }

  // The values of the recording's lines with that key.
  std::vector<std::string> Recorded(const std::string& key) const {
    std::vector<std::string> found;
    std::string content;
    if (!ReadFile(m_record, content)) return found;
    for (const std::string& line : SplitLines(content)) {
      if (line == key) found.push_back("");
      if (line.rfind(key + " ", 0) == 0) found.push_back(line.substr(key.size() + 1));
    }
    return found;
  }

  bool WaitForRecorded(const std::string& key, std::chrono::seconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (!Recorded(key).empty()) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

 private:
  Sandbox& m_sandbox;
  std::string m_record;
  pid_t m_pid = -1;
};

// The converter's pipe path of that kind ("/Pipe_Command:" or "/Pipe_Status:"), once the
// converter has recorded its arguments; empty when it does not within the limit.
std::string PipePath(const Sandbox& sandbox, const std::string& marker,
                     std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    for (const std::string& arg : sandbox.ReadRecord().Arguments()) {
      if (arg.rfind(marker, 0) == 0) return arg.substr(marker.size());
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return std::string();
}

class E2EPipePeers : public E2E {};

// A stranger connects to the status pipe before the converter does. It is turned away, and the
// converter's lines, which come later, still show.
TEST_P(E2EPipePeers, StrangerOnTheStatusPipeIsTurnedAway) {
  sandbox->SetUpSession("Orders", std::string("status late 6000\n"
                                              "operation Converter line\n") +
                                      kLetHelperRead + "exit 0\n");
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  const std::string statusPipe = PipePath(*sandbox, "/Pipe_Status:", RunLimit(build()));
  ASSERT_FALSE(statusPipe.empty()) << terminal->ScreenDump();
  Outsider stranger(*sandbox,
                    "command never\n"
                    "operation Stranger line\n"
                    "pause 8000\n"
                    "operation Stranger again\n"
                    "exit 0\n",
                    {"/Pipe_Status:" + statusPipe});
  ASSERT_TRUE(stranger.WaitForRecorded("status-connected", RunLimit(build())))
      << "the stranger never reached the status pipe";
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 0);
  const std::string screen = terminal->ScreenDump();
  EXPECT_NE(screen.find("Converter line"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Stranger"), std::string::npos) << screen;
}

// A squatter makes the command pipe before the converter. The helper never sends it the stop;
// once the squatter has gone and the converter has made its own pipe, the converter gets it.
TEST_P(E2EPipePeers, SquatterOnTheCommandPipeNeverGetsTheStop) {
  // The converter makes its own pipe well inside the grace that the stop starts (the sanitizer
  // builds have a short one), and only once the squatter has gone.
  const long long grace = StopGrace(build()).count();
  const long long converterPipeLate = std::min(9000LL, grace - 1000);
  const long long squatterStays = converterPipeLate / 2;
  sandbox->SetUpSession("Orders", "command late " + std::to_string(converterPipeLate) +
                                      "\n"
                                      "on-stop exit 7\n"
                                      "operation Converter line\n"
                                      "pause 40000\n"
                                      "exit 0\n");
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  const std::string commandPipe = PipePath(*sandbox, "/Pipe_Command:", RunLimit(build()));
  ASSERT_FALSE(commandPipe.empty()) << terminal->ScreenDump();
  {
    Outsider squatter(*sandbox,
                      "status never\n"
                      "on-stop ignore\n"
                      "pause " +
                          std::to_string(squatterStays) +
                          "\n"
                          "exit 0\n",
                      {"/Pipe_Command:" + commandPipe});
    // The helper tries every pipe of that name that it finds.
    ASSERT_TRUE(squatter.WaitForRecorded("command-client", RunLimit(build())))
        << "the helper never found the squatter's pipe\n"
        << terminal->ScreenDump();
    terminal->PressCtrlC();
    ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
    EXPECT_TRUE(squatter.Recorded("received").empty()) << "the squatter received the stop";
  }
  EXPECT_EQ(terminal->ExitCode(), ShellCode(build(), 7)) << terminal->ScreenDump();
  EXPECT_EQ(sandbox->ReadRecord().Count("received"), 1u) << sandbox->ReadRecord().Dump();
}

// A converter may let a process of its own write its status: one that it started is in the
// helper's job on Windows and in the converter's process group natively, and is served.
TEST_P(E2EPipePeers, ProcessOfTheConverterMayWriteTheStatus) {
  sandbox->SetUpSession("Orders",
                        "status never\n"
                        "delegate Written by the converter's own process\n"
                        "pause 3000\n"
                        "exit 0\n");
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 0);
  const std::string screen = terminal->ScreenDump();
  EXPECT_NE(screen.find("Written by the converter's own process"), std::string::npos) << screen;
}

// A process of the converter that writes its one message and ends at once, and which the
// converter has reaped (on Windows: whose last handle it has closed) before the helper comes to
// ask who it was. Nothing is left to ask about, and its message is still the converter's.
TEST_P(E2EPipePeers, ProcessOfTheConverterThatEndsAtOnceMayWriteTheStatus) {
  // The command pipe comes late, so that the converter does not wait for the helper and the
  // worker writes while the helper is still starting.
  sandbox->SetUpSession("Orders", std::string("status never\n"
                                              "command late 500\n"
                                              "delegate-brief Written by a worker that ended\n") +
                                      kLetHelperRead + "exit 0\n");
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished) << outcome.log;
  EXPECT_EQ(outcome.exitCode, 0) << outcome.log;
  EXPECT_EQ(SplitLines(outcome.output),
            (std::vector<std::string>{"Tavrenwick command line helper.",
                                      "Written by a worker that ended"}))
      << outcome.log;
}

INSTANTIATE_TEST_SUITE_P(, E2EPipePeers, EveryBuild(), BuildParamName);

// Natively the system names the process that listened on a socket as its peer. A squatter that
// listens on the command pipe's name, hands the socket to a child of its own and ends leaves a
// peer that can no longer be asked about, and whoever holds the socket now is not the
// converter: it never gets the stop, and the converter does, once the squatter has gone.
TEST(E2EPipePeersNative, SquatterWhoseListenerHasEndedNeverGetsTheStop) {
  Sandbox sandbox(Build::Native);
  const long long grace = StopGrace(Build::Native).count();
  const long long converterPipeLate = std::min(9000LL, grace - 1000);
  const auto squatterStays = milliseconds(converterPipeLate / 2);
  sandbox.SetUpSession("Orders", "command late " + std::to_string(converterPipeLate) +
                                     "\n"
                                     "on-stop exit 7\n"
                                     "operation Converter line\n"
                                     "pause 40000\n"
                                     "exit 0\n");
  auto terminal = sandbox.StartInTerminal({"/Session:Orders"});
  const std::string commandPipe = PipePath(sandbox, "/Pipe_Command:", RunLimit(Build::Native));
  ASSERT_FALSE(commandPipe.empty()) << terminal->ScreenDump();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(commandPipe.size(), sizeof address.sun_path);
  commandPipe.copy(address.sun_path, sizeof address.sun_path - 1);
  // What the squatter's child saw: "client" for each connection it took, "received" for each
  // message.
  const std::string seen = sandbox.Root() + "/squatter-seen.txt";
  const auto end = Clock::now() + squatterStays;
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0) << std::strerror(errno);
  if (squatter == 0) {
    const int listening = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 4) != 0) {
      ::_exit(10);
    }
    const pid_t keeper = ::fork();
    if (keeper < 0) ::_exit(11);
    if (keeper > 0) ::_exit(0);
    // The child serves the name until the squatter's time is over, and then frees it.
    const int record = ::open(seen.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pollfd fds[16];
    nfds_t count = 1;
    fds[0] = {listening, POLLIN, 0};
    while (Clock::now() < end) {
      if (::poll(fds, count, 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0 && count < 16) {
        const int client = ::accept(listening, nullptr, nullptr);
        if (client >= 0) {
          fds[count++] = {client, POLLIN, 0};
          static_cast<void>(::write(record, "client\n", 7));
        }
      }
      for (nfds_t i = 1; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        char message[64];
        if (::recv(fds[i].fd, message, sizeof message, MSG_DONTWAIT) > 0) {
          static_cast<void>(::write(record, "received\n", 9));
        } else {
          fds[i].events = 0;
        }
      }
    }
    ::unlink(address.sun_path);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the squatter's status " << status;
  // The helper tries every pipe of that name that it finds.
  std::string content;
  while (Clock::now() < end && content.find("client") == std::string::npos) {
    std::this_thread::sleep_for(milliseconds(20));
    ReadFile(seen, content);
  }
  ASSERT_NE(content.find("client"), std::string::npos)
      << "the helper never found the squatter's pipe\n"
      << terminal->ScreenDump();
  terminal->PressCtrlC();
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(Build::Native))) << terminal->ScreenDump();
  // The squatter's child has gone by now: the converter made its pipe after it.
  ReadFile(seen, content);
  EXPECT_EQ(content.find("received"), std::string::npos) << "the squatter received the stop";
  EXPECT_EQ(terminal->ExitCode(), 7) << terminal->ScreenDump();
  EXPECT_EQ(sandbox.ReadRecord().Count("received"), 1u) << sandbox.ReadRecord().Dump();
}

// Natively a converter may be a shell script that runs the real program without exec: the
// program that speaks on the pipes is then a process of the converter's, which the script reaps
// as soon as it ends. One that does not know its session says so on the status pipe and ends
// without a command pipe; what it said shows every time, beside the helper's own line. A run
// takes a tenth of a second, and whether the helper asks before the script has reaped the
// program is up to the system: the case runs it again and again.
TEST(E2EPipePeersNative, ErrorOfAProgramThatAWrapperScriptRunsShows) {
  Sandbox sandbox(Build::Native);
  const std::string home = sandbox.SetUpSession("Orders",
                                                "command never\n"
                                                "error No such session in this catalogue\n"
                                                "exit 2\n");
  const std::string converter = home + "/" + ConverterFileName(Build::Native);
  std::filesystem::rename(converter, home + "/real");
  WriteFile(converter, "#!/bin/sh\n\"$(dirname \"$0\")/real\" \"$@\"\nexit $?\n");
  std::filesystem::permissions(converter, std::filesystem::perms::owner_all);
  for (int run = 1; run <= 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const Outcome outcome = sandbox.RunRedirected({"/Session:Orders"});
    ASSERT_TRUE(outcome.finished) << outcome.log;
    EXPECT_EQ(outcome.exitCode, ShellCode(-1)) << outcome.log;
    // The helper's line may come first: the converter's end is seen while its last message is
    // still on its way to the screen.
    std::vector<std::string> lines = SplitLines(outcome.output);
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines, (std::vector<std::string>{
                         "-- Error connecting to converter. Check session name.",
                         "-- The converter ended with exit code 2.",
                         "No such session in this catalogue", "Tavrenwick command line helper."}))
        << outcome.log;
  }
  EXPECT_EQ(sandbox.ReadRecord().All("exit"), std::vector<std::string>(20, "2"))
      << sandbox.ReadRecord().Dump();
}

}  // namespace
}  // namespace e2e
