#pragma once

// Where the two pipes of a run live. On Windows it is the machine's pipe namespace,
// "\\.\pipe\". Natively it is a directory that only the user can enter, made for the run and
// removed with everything left in it when the run is over.

#include "../text.h"

namespace platform {

class PipeNamespace {
 public:
  PipeNamespace();
  ~PipeNamespace();
  PipeNamespace(const PipeNamespace&) = delete;
  PipeNamespace& operator=(const PipeNamespace&) = delete;

  // The text that a pipe's name follows, separator included.
  const WString& Prefix() const { return m_prefix; }

 private:
  WString m_prefix;
  std::string m_directory;  // natively: the run's private directory, removed at the end
};

}  // namespace platform
