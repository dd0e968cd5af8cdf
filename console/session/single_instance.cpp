/*
 * Takes a session's lock when asked to and turns its outcome into at most one warning line on the
 * console. The constructor does the work: it makes the lock from the session's name, looks at the
 * state and prints a text for a busy or failed lock. It stops nothing itself, so the caller has to
 * ask Refused() afterwards and keep the guard alive for as long as the lock is needed.
 */
#include "single_instance.h"

#include "settings/session_lock_name.h"

namespace {

// The system's text without the line break and the full stop it may end with, for a reason
// that goes inside a sentence.
WString InnerSystemText(const platform::SystemError& error) {
  WString reason = platform::SystemText(error);
  // "Access is denied.\r\n" becomes "Access is denied". The empty check comes first because back()
  // needs a character.
  while (!reason.empty() && (reason.back() == u'\n' || reason.back() == u'\r' ||
                             reason.back() == u' ' || reason.back() == u'.')) {
    reason.pop_back();
  }
  return reason;
}

WString WithSystemReason(const WString& text, const platform::SystemError& error) {
  // Code 0 means there is no system error to add, so the text stays as it is.
  if (error.code == 0) return text;
  const WString reason = InnerSystemText(error);
  // Without a system text the number stands in: code 5 gives " (error 5)".
  return reason.empty()
             ? text + u" (error " + text::FromInt(static_cast<int32_t>(error.code)) + u")"
             : text + u" (" + reason + u")";
}

}  // namespace

WString SessionBusyText(const WString& sessionName, const WString& holder) {
  return u"Session \"" + sessionName + u"\" is already running (process " +
         (holder.empty() ? WString(u"unknown") : holder) + u"): this run was not started.";
}

WString SessionLockFailedText(const WString& sessionName, const platform::SessionLock& lock) {
  using Step = platform::SessionLock::Step;
  WString reason;
  switch (lock.FailedStep()) {
    case Step::UserFolder:
      reason = WithSystemReason(u"the user's own folder is not known", lock.Failure());
      break;
    case Step::Folder:
      reason = WithSystemReason(u"the folder " + lock.FailedPlace() + u" cannot be made or opened",
                                lock.Failure());
      break;
    case Step::NotPrivate:
      reason = u"the folder " + lock.FailedPlace() + u" is not the user's own and private";
      break;
    case Step::File:
    // None shares the file's text, so the sentence has a reason for every step listed here.
    case Step::None:
      reason = WithSystemReason(u"the file " + lock.FailedPlace() + u" cannot be opened or locked",
                                lock.Failure());
      break;
  }
  return u"Cannot take the lock of session \"" + sessionName + u"\": " + reason +
         u". The run goes on without it.";
}

SingleInstanceGuard::SingleInstanceGuard(bool on, const WString& sessionName,
                                         CConsoleWriter& console) {
  // m_lock stays null here, which Refused() takes as not refused.
  if (!on) return;
  m_lock = std::make_unique<platform::SessionLock>(SessionLockName(sessionName));
  switch (m_lock->GetState()) {
    case platform::SessionLock::State::Held: break;
    case platform::SessionLock::State::Busy:
      console.WriteErrorLine(SessionBusyText(sessionName, m_lock->Holder()),
                             LineKind::HelperWarning);
      break;
    case platform::SessionLock::State::Failed:
      console.WriteErrorLine(SessionLockFailedText(sessionName, *m_lock), LineKind::HelperWarning);
      break;
  }
}

bool SingleInstanceGuard::Refused() const {
  // A failed lock gives false as well, so only Busy keeps the run from starting.
  return m_lock && m_lock->GetState() == platform::SessionLock::State::Busy;
}
