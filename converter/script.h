#pragma once

// A session script: the setup of the two pipes and of the answer to a stop, then the actions
// in order. README.md describes the language for those who write sessions.

#include <cstdint>
#include <string>
#include <vector>

namespace converter {

enum class Timing { AtStart, Late, Never };

struct StatusSetup {
  Timing timing = Timing::AtStart;
  uint32_t lateMilliseconds = 0;
  bool twice = false;  // try a second client connection after the first
};

struct CommandSetup {
  Timing timing = Timing::AtStart;
  uint32_t lateMilliseconds = 0;
  bool byteType = false;
  bool deaf = false;  // takes the client, never reads
};

struct StopSetup {
  bool ignore = false;
  int32_t exitCode = 0;
  uint32_t pauseMilliseconds = 0;
};

struct Action {
  enum class Kind {
    Message,  // bytes: the whole message as written
    Big,      // count bytes; tag, when not empty, wraps the filler
    Flood,    // count messages at once
    Rate,     // count messages, perSecond of them a second; lineWidth as in LoadMessage
    Pause,    // milliseconds
    CloseStatus,
    ReadInput,  // standard input to its end
    RecordEnv,  // bytes: the name of an environment variable, whose value is recorded
    Say,        // bytes: one line of text to standard output
    Delegate,   // bytes: a copy of the program that writes this operation text to the status pipe
    DelegateBrief,  // the same, ending as soon as it has written, and waited for
    Leave,          // milliseconds, bytes: a copy of the program that writes that file then
    Crash,
    Exit,  // exitCode
  };
  Kind kind = Kind::Message;
  std::vector<uint8_t> bytes;
  std::string tag;
  uint64_t count = 0;
  double perSecond = 0;
  uint64_t lineWidth = 0;
  uint32_t milliseconds = 0;
  int32_t exitCode = 0;
};

struct Script {
  StatusSetup status;
  CommandSetup command;
  StopSetup stop;
  std::vector<Action> actions;
};

// Reads the script's text. Each problem is one line of the form "<line>: <what is wrong>";
// a script with problems must not be run.
Script ParseScript(const std::string& text, std::vector<std::string>& problems);

// The name of a session's script file: the name with every byte of its UTF-8 form outside
// [A-Za-z0-9 _.-] written as %XX, then ".tws".
std::string ScriptFileName(const std::string& sessionName);

// A status message: the UTF-16LE form of the text and its NUL.
std::vector<uint8_t> MessageBytes(const std::u16string& text);

// The index-th message of a flood or a rate: progress and operation lines in turn. With a line
// width, every message is an operation line of that many characters and its progress.
std::vector<uint8_t> LoadMessage(uint64_t index, uint64_t lineWidth = 0);

// The message of a "big" action.
std::vector<uint8_t> BigMessage(uint64_t count, const std::string& tag);

}  // namespace converter
