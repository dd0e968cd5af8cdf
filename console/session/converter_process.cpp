#include "converter_process.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "converter_session.h"
#include "platform/command_pipe.h"
#include "platform/system_text.h"
#include "protocol.h"

namespace {

constexpr uint32_t kConnectRetryMilliseconds = 50;
constexpr uint32_t kSupervisionSliceMilliseconds = 250;
// While the converter has its grace after "<STOP>", how soon the worker sees that the console
// is being closed; the control handler waits for that within the few seconds Windows allows.
constexpr uint32_t kCloseCheckMilliseconds = 50;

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
         text::FromInt(static_cast<int32_t>(limit)) +
         u" fit. Use a shorter session name or home directory.";
}

// Forces the converter to end and waits until it has.
void Terminate(platform::ConverterProcess& process) {
  if (!process.Terminate()) Fail(u"Error killing process...");
  process.WaitForever();
}

// One wait of at most the given time; true once the converter has ended. A converter that job
// control has halted would never end by itself, and the helper must not wait for it forever.
// The wake, when given, ends the wait early with false.
bool WaitHasEnded(platform::ConverterProcess& process, uint32_t milliseconds,
                  const platform::Wake* wake = nullptr) {
  switch (process.Wait(milliseconds, wake)) {
    case platform::ProcessWait::Ended: return true;
    case platform::ProcessWait::Timeout:
    case platform::ProcessWait::Woken: return false;
    case platform::ProcessWait::Stopped: break;
  }
  Terminate(process);
  Fail(
      u"Error: the converter was halted by the terminal's job control (it used the terminal "
      u"from the background) and has been ended. Run the helper with its output redirected, or "
      u"without \"stty tostop\".");
}

// The stop request as the worker has taken it in: the grace is counted from the moment the
// worker first saw it.
struct StopState {
  bool stopping = false;
  Clock::time_point graceStart;
  uint32_t grace = 0;

  void Notice(const CConverterSession& session) {
    if (!stopping && session.m_bStopRequested.load() != 0) {
      stopping = true;
      graceStart = Clock::now();
      grace = session.m_nStopGraceMilliseconds;
    }
  }
  uint32_t GraceLeft() const { return MillisecondsLeft(graceStart, grace); }
};

// One slice of watching the converter; true once it has ended. Until a stop has been noticed,
// the stop request's wake cuts the slice short, so that the request is passed on at once; the
// slice stays the upper bound for a request whose wake did not come. A wake without a request
// (one raised for an earlier run) only ends the wake's part of the wait, so that it cannot turn
// the watch into a busy loop.
bool WatchSlice(const CConverterSession& session, platform::ConverterProcess& process,
                const StopState& stop, uint32_t milliseconds) {
  const platform::Wake* wake = stop.stopping ? nullptr : session.StopWake();
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (WaitHasEnded(process, MillisecondsLeft(start, milliseconds), wake)) return true;
    if (wake == nullptr || session.m_bStopRequested.load() != 0) return false;
    if (MillisecondsLeft(start, milliseconds) == 0) return false;
    wake = nullptr;
  }
}

// Sends "<STOP>" once and gives the converter the rest of the grace to end. The grace bounds
// the write as well.
void StopConverter(CConverterSession& session, platform::ConverterProcess& process,
                   platform::CommandPipeClient& pipe, const StopState& stop) {
  const std::vector<uint8_t> bytes = protocol::StopCommandBytes();
  // Whether the pipe took it changes nothing for the grace: the converter gets it either way.
  const bool told =
      pipe.WriteMessage(bytes.data(), static_cast<uint32_t>(bytes.size()), stop.GraceLeft());
  // A converter that never got the stop has nothing to finish: when the console closes, it
  // may go with the helper.
  if (!told) session.m_bStopSettled.store(1);
  bool released = false;
  for (;;) {
    // Windows ends the helper as soon as the close handler returns. A converter that has been
    // told to stop is freed from the helper first, so that it can finish its stop.
    if (told && !released && session.m_bCloseRequested.load() != 0) {
      process.LetOutliveHelper();
      released = true;
      session.m_bStopSettled.store(1);
    }
    const uint32_t left = stop.GraceLeft();
    if (left == 0) break;
    if (WaitHasEnded(process, std::min(left, kCloseCheckMilliseconds))) return;
  }
  converter_process::EndAfterGrace(process);
}

// Watches a converter that the helper cannot talk to: its status lines still show, and the
// helper waits for its end. A stop request, earlier or now, can only end it the hard way once
// its grace is over.
void WatchWithoutCommandPipe(CConverterSession& session, platform::ConverterProcess& process,
                             StopState& stop) {
  for (;;) {
    const uint32_t slice = stop.stopping ? std::min(stop.GraceLeft(), kSupervisionSliceMilliseconds)
                                         : kSupervisionSliceMilliseconds;
    if (WatchSlice(session, process, stop, slice)) return;
    stop.Notice(session);
    if (stop.stopping && stop.GraceLeft() == 0) {
      converter_process::EndAfterGrace(process);
      return;
    }
  }
}

}  // namespace

namespace converter_process {

void EndAfterGrace(platform::ConverterProcess& process) {
  if (process.Terminate()) {
    process.WaitForever();
    return;
  }
  // The converter may have ended by itself between the last wait and the termination, which
  // then fails for a process that is gone. Its own exit code stands.
  if (process.Wait(0, nullptr) == platform::ProcessWait::Ended) return;
  Fail(u"Error killing process...");
}

}  // namespace converter_process

unsigned ConverterProcessThread(void* argument) {
  auto* session = static_cast<CConverterSession*>(argument);
  CConsoleWriter* console = session->m_pConsole;

  // Declared in the order they are opened, so that they are closed in the reverse order: the
  // command pipe first, then the process.
  // Shared with the record of who the converter is, which the status listener asks until the
  // run is over.
  std::shared_ptr<platform::ConverterProcess> process;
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

    platform::SystemError startError;
    process = session->m_pStartConverter(commandLine, workingDirectory, startError);
    if (!process) Fail(u"Error creating process: " + platform::SystemText(startError));
    session->m_converterPeers.Started(process);
    // Only a pipe that the converter or a process of its own serves is its command pipe: the
    // name stands on its command line, and anyone may make a pipe of that name first.
    const platform::PeerCheck converterOnly = [&process](uint32_t processId) {
      return process->IsOwnProcess(processId);
    };

    // Connecting: the converter makes its command pipe when it is ready. A stop request seen
    // now starts the grace period at once, so Ctrl+C is never lost on a converter that is slow
    // to make its pipe, or never makes it.
    StopState stop;
    WString unreachable;
    bool ended = false;
    for (;;) {
      const platform::PipeOpen open =
          platform::OpenCommandPipe(session->m_strCommandPipe, converterOnly, pipe);
      if (open == platform::PipeOpen::Opened) break;
      if (open == platform::PipeOpen::Failed) {
        unreachable = u"Error connecting to converter.";
        break;
      }
      if (WatchSlice(*session, *process, stop, kConnectRetryMilliseconds)) {
        Fail(u"Error connecting to converter. Check session name.");
      }
      stop.Notice(*session);
      if (stop.stopping && stop.GraceLeft() == 0) {
        session->m_bStopSettled.store(1);
        converter_process::EndAfterGrace(*process);
        ended = true;
        break;
      }
    }
    if (pipe && !pipe->SetMessageReadMode()) {
      pipe.reset();
      unreachable = u"Error creating command pipe";
    }

    if (!unreachable.empty()) {
      // The helper cannot talk to this converter, but it has started it, so it does not leave
      // it running unseen: the failure shows at once, and the helper stays until the converter
      // has ended. The run's result is the failure's, whatever code the converter ends with.
      console->WriteErrorLine(unreachable);
      session->m_bStopSettled.store(1);
      WatchWithoutCommandPipe(*session, *process, stop);
      session->m_nExitCode = -1;
    } else {
      if (!ended) {
        if (stop.stopping) {
          StopConverter(*session, *process, *pipe, stop);
        } else {
          // Supervising: the stop request is looked at after a slice in which the converter
          // went on running, or as soon as its wake cuts the slice short.
          while (!WatchSlice(*session, *process, stop, kSupervisionSliceMilliseconds)) {
            stop.Notice(*session);
            if (stop.stopping) {
              StopConverter(*session, *process, *pipe, stop);
              break;
            }
          }
        }
      }
      int32_t code = 0;
      platform::SystemError exitCodeError;
      if (!process->ExitCode(code, exitCodeError)) {
        Fail(u"Error reading the converter's exit code: " + platform::SystemText(exitCodeError) +
             u". The converter has ended, but how is not known.");
      }
      session->m_nExitCode = code;
    }
  } catch (const WString& failure) {
    console->WriteErrorLine(failure);
    session->m_nExitCode = -1;
  }
  session->m_bStopSettled.store(1);
  // A converter that never started is never published: the listener stops waiting for it.
  session->m_converterPeers.Settle();
  pipe.reset();
  process.reset();
  return 0;
}
