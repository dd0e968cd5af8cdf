#pragma once

// One run of a session at a time, when the settings ask for it (SingleInstance). The guard
// takes the session's lock as the run starts and holds it for as long as the helper lives; the
// system lets it go however the helper ends. A run that finds it taken is not started, and says
// which process holds it; a lock that cannot be taken for another reason is said once, and the
// run goes on without it, since refusing every run over a fault of the lock would cost the
// conversion it is there to protect.

#include <cstdint>
#include <memory>

#include "base/text.h"
#include "output/console_writer.h"
#include "platform/session_lock.h"

class SingleInstanceGuard {
 public:
  // With the setting on (RunSettings::singleInstance), takes the lock and prints what keeps the
  // run from starting or what the lock's fault is.
  SingleInstanceGuard(bool on, const WString& sessionName, CConsoleWriter& console);
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // True when another run of the session holds the lock: this run must not start.
  bool Refused() const;
  // The exit code of a refused run.
  static int32_t RefusedExitCode() { return platform::kSessionBusyExitCode; }

 private:
  std::unique_ptr<platform::SessionLock> m_lock;
};

// The lines the guard prints, without the "-- " in front.
WString SessionBusyText(const WString& sessionName, const WString& holder);
WString SessionLockFailedText(const WString& sessionName, const platform::SessionLock& lock);
