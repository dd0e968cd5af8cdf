#pragma once

// What the converter needs from the system, in its own terms. Texts and paths cross this seam
// as UTF-8; each backend turns them into what its system takes. One backend per platform,
// chosen by the build: platform/win32/os.cpp or platform/posix/os.cpp. The entry points sit
// beside the converter, in main_win32.cpp and main_posix.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace converter {

// The converter itself, called from the backend's entry point with the program's arguments,
// its command line as the system holds it, and the wall-clock time (os::WallClockNanoseconds)
// that the entry point took as its first statement. It ends the process itself.
[[noreturn]] void Run(const std::vector<std::string>& arguments, const std::string& commandLine,
                      int64_t startNanoseconds);

namespace os {

// The separator that paths are put together with.
extern const char kPathSeparator;

// The folder the converter's executable lies in, with a separator at its end; empty when it
// cannot be found.
std::string OwnDirectory();

std::string CurrentDirectory();

// Nanoseconds since 1970-01-01 UTC from the system's most precise wall clock. The benchmarks
// compare it with times taken by other programs on the same machine, so it must be the wall
// clock that they read too, not a clock of the process's own.
int64_t WallClockNanoseconds();

// False when the variable is not set.
bool GetEnvironment(const char* name, std::string& value);

// The whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& bytes);

// Replaces the file's contents so that a reader sees either none of the new contents or all of
// them.
bool ReplaceFileContents(const std::string& path, const std::string& contents);

// A file that each write appends to at once, with no buffer in between: whatever was written
// is in the file even when the process ends abruptly a moment later.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual void Append(const std::string& bytes) = 0;
};
std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path);

// One line to standard error, unbuffered.
void WriteErrorLine(const std::string& line);

// One line to standard output, unbuffered. The converter says nothing there of its own accord;
// a script can, to show what a converter that writes to the console meets.
void WriteOutputLine(const std::string& line);

// Reads standard input to its end. The number of bytes read, or -1 with the system's text when
// a read failed.
int64_t ReadStandardInput(std::string& failure);

// The process's own number, as the system's tools show it.
uint64_t ProcessId();

// Console control events and the interrupt signals pass the converter by, as they pass a
// graphical program by.
void IgnoreConsoleControl();

// What the program does with a copy that it has started.
enum class CopyEnd {
  RunsOn,  // never waited for: it runs on by itself, as a program that a converter starts does
  Waited,  // waited for until it ends, and reaped (natively) or its handle closed (Windows)
};

// Starts another copy of this program with these arguments after its own name. False, with the
// system's text, when it cannot be started.
bool StartCopy(const std::vector<std::string>& arguments, CopyEnd end, std::string& failure);

// Ends the process at once with that exit code. Nothing runs after it: no destructors, no
// flushing of the C library's streams (the converter keeps nothing in them).
[[noreturn]] void ExitNow(int32_t code);

// Ends the process the way an access violation would.
[[noreturn]] void Crash();

// The client end of the status pipe.
enum class StatusConnect {
  Connected,
  Absent,  // no pipe of that name (yet), or nobody serving it
  Busy,    // the pipe exists, but no instance is free for another client
  Failed,  // anything else; trying again will not help
};

enum class StatusWrite {
  Written,
  TooLarge,  // natively: more than the socket takes in one message, even with its buffer raised
  Failed,    // the helper has gone
};

class StatusClient {
 public:
  virtual ~StatusClient() = default;  // closes the connection
  // One message: all the bytes in one write. After TooLarge, why it did not fit.
  virtual StatusWrite Write(const uint8_t* bytes, size_t count, std::string& failure) = 0;
};

StatusConnect ConnectStatus(const std::string& path, std::unique_ptr<StatusClient>& client,
                            std::string& failure);

// After Busy: waits at most that long for an instance to come free.
void WaitForStatusInstance(const std::string& path, uint32_t milliseconds);

// The server end of the command pipe: one instance, one client at a time.
enum class CommandRead {
  Message,  // a message (a byte-type pipe: whatever one read gave)
  Gone,     // the client closed its end
};

class CommandServer {
 public:
  virtual ~CommandServer() = default;
  // Blocks until a client has opened the pipe; false when that failed.
  virtual bool Accept() = 0;
  // Blocks until a whole message has arrived or the client has gone.
  virtual CommandRead Read(std::vector<uint8_t>& message) = 0;
  // Lets the client go, so that the next Accept can take a new one.
  virtual void Disconnect() = 0;
  // Takes the pipe's name off the system (natively: unlinks the socket file), so that nothing
  // is left behind once the process has ended. Safe to call from any thread, and more than
  // once.
  virtual void RemoveName() = 0;
};

// The pipe, or nullptr with the system's text for the failure.
std::unique_ptr<CommandServer> CreateCommandServer(const std::string& path, bool byteType,
                                                   std::string& failure);

}  // namespace os
}  // namespace converter
