#pragma once

// Where the two pipes of a run live. On Windows it is the machine's pipe namespace,
// "\\.\pipe\". Natively it is a directory that only the user can enter, made for the run and
// removed with everything left in it when the run is over.

#include <cstddef>
#include <string>

#include "base/text.h"

namespace platform {

class PipeNamespace {
 public:
  // longestNameBytes: the most bytes that a pipe's name takes after the prefix, so that every
  // pipe path of the run fits where the system holds it.
  explicit PipeNamespace(size_t longestNameBytes);
  ~PipeNamespace();
  PipeNamespace(const PipeNamespace&) = delete;
  PipeNamespace& operator=(const PipeNamespace&) = delete;

  // False when there is no place for the pipes; FailureText then says why.
  bool Ready() const { return m_failure.empty(); }
  const WString& FailureText() const { return m_failure; }

  // The text that a pipe's name follows, separator included. Empty when not Ready.
  const WString& Prefix() const { return m_prefix; }

 private:
  WString m_prefix;
  WString m_failure;
  std::string m_directory;  // natively: the run's private directory, removed at the end
};

}  // namespace platform
