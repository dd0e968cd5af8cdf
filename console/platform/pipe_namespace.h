#pragma once

// Where the two pipes of a run live. On Windows it is the machine's pipe namespace,
// "\\.\pipe\". Natively it is a directory that only the user can enter, made for the run in
// TMPDIR (or in /tmp when TMPDIR is unset, relative, too long, refuses it, or is not safe: not
// owned by the user or by root, or open to others' writes without the sticky bit) and removed
// when the run is over, with the run's own pipe names in it and nothing else.

#include <cstddef>
#include <memory>

#include "base/text.h"
#include "platform/system_text.h"

namespace platform {

class PipeNamespace {
 public:
  // longestNameBytes: the most bytes that a pipe's name takes after the prefix, so that every
  // pipe path of the run fits where the system holds it.
  explicit PipeNamespace(size_t longestNameBytes);
  ~PipeNamespace();
  PipeNamespace(const PipeNamespace&) = delete;
  PipeNamespace& operator=(const PipeNamespace&) = delete;

  // False when there is no place for the pipes. Only the native namespace can fail: Failure
  // then holds the system's reason, and FailedFolder the last folder in which the run's own
  // could not be made.
  bool Ready() const { return !m_prefix.empty(); }
  const SystemError& Failure() const { return m_failure; }
  const WString& FailedFolder() const { return m_failedFolder; }
  // What the user can do about it, as a sentence.
  const WString& Advice() const { return m_advice; }

  // The text that a pipe's name follows, separator included. Empty when not Ready.
  const WString& Prefix() const { return m_prefix; }

  // A pipe path of the run (Prefix() and a name) whose name is removed from the folder at the
  // end, should it still be there.
  void RemoveAtEnd(const WString& path);

 private:
  // What the backend keeps of the run's place for its end; each backend has its own.
  struct Place;

  WString m_prefix;
  SystemError m_failure;
  WString m_failedFolder;
  WString m_advice;
  std::unique_ptr<Place> m_place;
};

}  // namespace platform
