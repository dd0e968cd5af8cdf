#pragma once

// The lock that keeps a session to one run at a time for one user on the machine: a file in a
// folder that is the user's alone, held by the helper for as long as it lives. The system lets
// it go however the helper ends, killed outright included, so a crash never leaves it taken.
// It is never inherited: the converter, and whatever the converter starts, do not hold it.
//
// On Windows the file is "<local application data>\Tavrenwick_Cons\<name>.lock", held open for
// writing with only reading shared: a second open for writing fails with a sharing violation,
// while the holder's process id can still be read. The local application data folder is the one
// LOCALAPPDATA names, else "AppData\Local" below USERPROFILE (the program imports no shell32 to
// ask the shell). Natively it is "<home>/.Tavrenwick_Cons/<name>.lock", the home directory from
// the user database (not $HOME), the folder checked as the pipes' folder is (the user's own,
// mode 0700, no link), the file held with flock on a descriptor closed on exec. The folder is
// made with mode 0700 whatever the umask, and one that a run made before without its execute
// bit (the user's own, nothing for others) is given mode 0700.
//
// The holder writes its process id into the file as decimal digits.

#include <cstdint>
#include <memory>

#include "base/text.h"
#include "platform/system_text.h"

namespace platform {

// The exit code of a run that another run of the same session keeps from starting: 170
// (ERROR_BUSY) on Windows, 75 (EX_TEMPFAIL, try again later) natively.
extern const int32_t kSessionBusyExitCode;

class SessionLock {
 public:
  enum class State : uint8_t {
    Held,  // this process holds it until the object goes
    Busy,  // another process holds it
    Failed,
  };
  // Which step failed, for the line that says so.
  enum class Step : uint8_t {
    None,
    UserFolder,  // the user's folder is not known (no home directory, no LOCALAPPDATA)
    Folder,      // the lock's folder could not be made or opened
    NotPrivate,  // the lock's folder is not the user's own and private
    File,        // the lock's file could not be opened or locked
  };

  // Takes the lock of that name (letters, digits, '-' and '.' only) in the user's folder.
  explicit SessionLock(const WString& lockName);
  // The same in the folder below parent that the user's folder would hold ("<parent>/
  // .Tavrenwick_Cons" natively, "<parent>\Tavrenwick_Cons" on Windows), which is checked as
  // it would be there. The tests give a parent of their own.
  SessionLock(const WString& lockName, const WString& parent);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  State GetState() const { return m_state; }
  // Busy: the holder's process id as it wrote it, digits only; empty when it could not be read.
  const WString& Holder() const { return m_holder; }
  // Failed: the step, the folder or file it failed on, and the system's reason when it gave one.
  Step FailedStep() const { return m_step; }
  const WString& FailedPlace() const { return m_place; }
  const SystemError& Failure() const { return m_failure; }

 private:
  void Take(const WString& lockName, const WString& parent);

  // What the backend keeps while it holds the lock; each backend has its own.
  struct Held;

  State m_state = State::Failed;
  WString m_holder;
  Step m_step = Step::None;
  WString m_place;
  SystemError m_failure;
  std::unique_ptr<Held> m_held;
};

}  // namespace platform
