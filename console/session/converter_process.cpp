#include <chrono>
#include <memory>

#include "../platform/command_pipe.h"
#include "../platform/process.h"
#include "converter_session.h"
#include "protocol.h"

namespace {

constexpr uint32_t kConnectRetryMilliseconds = 50;
constexpr uint32_t kSupervisionSliceMilliseconds = 250;

using Clock = std::chrono::steady_clock;

uint32_t MillisecondsLeft(Clock::time_point since, uint32_t budget) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return elapsed >= budget ? 0 : budget - static_cast<uint32_t>(elapsed);
}

// Failures travel as their message text, thrown by value and caught at the top of the worker.
[[noreturn]] void Fail(const WString& text) { throw WString(text); }

WString TooLong(const char16_t* what, size_t length, size_t limit) {
  return WString(u"Error creating process: the ") + what + u" is " +
         text::FromInt(static_cast<int32_t>(length)) + u" characters long, and at most " +
         text::FromInt(static_cast<int32_t>(limit)) + u" fit. Use a shorter session name or home directory.";
}

// Forces the converter to end and waits until it has.
void Terminate(platform::ConverterProcess& process) {
  if (!process.Terminate()) Fail(u"Error killing process...");
  process.WaitForever();
}

// Sends "<STOP>" once and gives the converter the rest of the grace period to end. The grace is
// counted from the moment the stop request was acted on, and it bounds the write as well.
void StopConverter(CConverterSession& session, platform::ConverterProcess& process,
                   platform::CommandPipeClient& pipe, Clock::time_point graceStart) {
  const std::vector<uint8_t> stop = protocol::StopCommandBytes();
  // Whether the pipe took it changes nothing: the converter gets its grace either way.
  pipe.WriteMessage(stop.data(), static_cast<uint32_t>(stop.size()),
                    MillisecondsLeft(graceStart, kStopGraceMilliseconds));
  session.m_bStopSettled.store(1);
  if (process.Wait(MillisecondsLeft(graceStart, kStopGraceMilliseconds)) ==
      platform::ProcessWait::Timeout) {
    Terminate(process);
  }
}

}  // namespace

unsigned ConverterProcessThread(void* argument) {
  auto* session = static_cast<CConverterSession*>(argument);
  CConsoleWriter* console = session->m_pConsole;
  auto stopRequested = [session] { return session->m_bStopRequested.load() != 0; };

  // Declared in the order they are opened, so that they are closed in the reverse order: the
  // command pipe first, then the process.
  std::unique_ptr<platform::ConverterProcess> process;
  std::unique_ptr<platform::CommandPipeClient> pipe;
  try {
    const WString commandLine = session->m_strCommandLine;
    const WString workingDirectory = session->m_strHomeDir;
    // A command line that Windows would cut short must not start a different command.
    if (commandLine.size() > kMaxCommandLine) {
      Fail(TooLong(u"command line", commandLine.size(), kMaxCommandLine));
    }
    if (workingDirectory.size() > kMaxWorkingDirectory) {
      Fail(TooLong(u"working directory", workingDirectory.size(), kMaxWorkingDirectory));
    }

    WString systemText;
    process = platform::StartProcess(commandLine, workingDirectory, systemText);
    if (!process) Fail(u"Error creating process: " + systemText);

    // Connecting: the converter makes its command pipe when it is ready. A stop request seen
    // now starts the grace period at once, so Ctrl+C is never lost on a converter that is slow
    // to make its pipe, or never makes it.
    bool stopping = false;
    Clock::time_point graceStart;
    for (;;) {
      const platform::PipeOpen open = platform::OpenCommandPipe(session->m_strCommandPipe, pipe);
      if (open == platform::PipeOpen::Opened) break;
      if (open == platform::PipeOpen::Failed) Fail(u"Error connecting to converter.");
      if (process->Wait(kConnectRetryMilliseconds) == platform::ProcessWait::Ended) {
        Fail(u"Error connecting to converter. Check session name.");
      }
      if (!stopping && stopRequested()) {
        stopping = true;
        graceStart = Clock::now();
      }
      if (stopping && MillisecondsLeft(graceStart, kStopGraceMilliseconds) == 0) {
        session->m_bStopSettled.store(1);
        Terminate(*process);
        break;
      }
    }

    if (pipe) {
      if (!pipe->SetMessageReadMode()) Fail(u"Error creating command pipe");
      if (stopping) {
        StopConverter(*session, *process, *pipe, graceStart);
      } else {
        // Supervising: the stop request is looked at only after a slice in which the converter
        // went on running.
        while (process->Wait(kSupervisionSliceMilliseconds) == platform::ProcessWait::Timeout) {
          if (stopRequested()) {
            StopConverter(*session, *process, *pipe, Clock::now());
            break;
          }
        }
      }
    }

    session->m_nExitCode = process->ExitCode();
  } catch (const WString& failure) {
    console->WriteErrorLine(failure);
    session->m_nExitCode = -1;
  }
  session->m_bStopSettled.store(1);
  pipe.reset();
  process.reset();
  return 0;
}
