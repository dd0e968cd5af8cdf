// The log file as each backend opens and appends to it: two writers that append to one file at
// once, as two runs whose LogFile names one file do, leave every line whole and none lost.

#include "platform/log_file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_log.h"
#include "log_stamp.h"
#include "output/console_writer.h"

namespace {

// A folder of the case's own, gone with it.
class Folder {
 public:
  Folder()
      : m_path(std::filesystem::temp_directory_path() /
               ("tw-log-file-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
    std::filesystem::create_directories(m_path);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

TEST(LogFile, TwoWritersAppendingAtOnceLoseNoLine) {
  Folder folder;
  const WString path = text::FromUtf8((folder.path() / "both.log").string());
  // Each writer opens the file itself, as each run does, and appends one line at a time, as
  // fast as it goes: appends that are not one step each would overwrite each other here.
  constexpr int kLines = 1500;
  std::vector<std::unique_ptr<platform::LogFile>> files;
  for (int writer = 0; writer < 2; ++writer) {
    platform::SystemError error;
    files.push_back(platform::OpenLogFile(path, error));
    ASSERT_NE(files.back(), nullptr) << "error " << error.code;
  }
  std::vector<std::thread> writers;
  std::vector<int> failures(2, 0);
  for (int writer = 0; writer < 2; ++writer) {
    writers.emplace_back([&, writer] {
      const std::string name = writer == 0 ? "first" : "second";
      for (int i = 0; i < kLines; ++i) {
        platform::SystemError error;
        if (!files[writer]->Append(name + " line " + std::to_string(i) + "\n", error)) {
          ++failures[writer];
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  files.clear();
  EXPECT_EQ(failures, (std::vector<int>{0, 0}));

  std::ifstream in(folder.path() / "both.log", std::ios::binary);
  std::map<std::string, int> next{{"first", 0}, {"second", 0}};
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++lines;
    const size_t blank = line.find(" line ");
    ASSERT_NE(blank, std::string::npos) << "a line in pieces: " << line;
    const std::string name = line.substr(0, blank);
    ASSERT_EQ(next.count(name), 1u) << "a line in pieces: " << line;
    // Each writer's lines come in its own order, none missing between them.
    EXPECT_EQ(line.substr(blank + 6), std::to_string(next[name])) << line;
    ++next[name];
  }
  EXPECT_EQ(lines, 2 * kLines);
  EXPECT_EQ(next["first"], kLines);
  EXPECT_EQ(next["second"], kLines);
}

#ifndef _WIN32
// A log file that stops taking lines (a share that hangs: here a FIFO whose reader reads
// nothing for a while) holds back neither the console nor the converter's reading: every
// framed batch is taken at once, the console gets every line, and once the log's queue is far
// behind the converter's lines are left out of the log, which says how many, in their place.
TEST(LogFileSink, ALogThatStallsHoldsBackNeitherTheConsoleNorTheReading) {
  Folder folder;
  const std::filesystem::path fifo = folder.path() / "stalled.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is there from the start, as a share is, but reads only later.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // Lines long enough that the log's bound is passed after a few thousand of them.
  constexpr int kLines = 12000;
  const std::string padding(2000, 'x');
  std::string content;
  std::thread drain;
  CallLog screen;
  {
    CConsoleWriter console(screen, CConsoleWriter::Clock::now, CConsoleWriter::Drawing::OwnThread);
    WString failure;
    ASSERT_TRUE(console.OpenLogFile(text::FromUtf8(fifo.string()), failure))
        << text::ToUtf8(failure);
    // The listener's batches, each in a frame of its own.
    std::atomic<bool> pushed{false};
    std::thread listener([&] {
      for (int i = 0; i < kLines; ++i) {
        CConsoleWriter::Frame frame(console);
        console.WriteLine(text::FromUtf8("line " + std::to_string(i) + " " + padding));
      }
      pushed.store(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pushed.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool heldBack = !pushed.load();
    // Now the share answers again: the file takes what its queue holds, to the end.
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    drain = std::thread([&] {
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n <= 0) break;
        content.append(buffer, static_cast<size_t>(n));
      }
    });
    listener.join();
    EXPECT_FALSE(heldBack) << "the listener waited for the stalled log file";
    console.WriteLine(u"after");
  }
  drain.join();
  ::close(reader);

  // The console got every line, in order.
  std::string shown;
  for (const std::string& entry : screen.Entries()) shown += entry + "\n";
  size_t at = 0;
  for (int i = 0; i < kLines; ++i) {
    const size_t found = shown.find("line " + std::to_string(i) + " ", at);
    ASSERT_NE(found, std::string::npos) << "the console lacks line " << i;
    at = found;
  }
  EXPECT_NE(shown.find("after", at), std::string::npos);

  // The log: the first lines whole and in order, then the one line that counts the rest, then
  // what came after.
  std::vector<std::string> lines;
  for (std::string::size_type start = 0; start < content.size();) {
    const size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the log ends inside a line";
    lines.push_back(log_stamp::Split(content.substr(start, end - start)).text);
    start = end + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  const size_t logged = lines.size() - 2;
  EXPECT_GT(logged, 0u);
  EXPECT_LT(logged, static_cast<size_t>(kLines)) << "the log's queue was never past its bound";
  for (size_t i = 0; i < logged; ++i) {
    ASSERT_EQ(lines[i], "line " + std::to_string(i) + " " + padding);
  }
  EXPECT_EQ(lines[logged],
            "-- " + text::ToUtf8(LogLeftOutText(static_cast<int32_t>(kLines - logged))));
  EXPECT_EQ(lines.back(), "after");
}

// The close handler's time is the system's: with the console and the log file both stalled, a
// drain with a limit gives up once that limit is out for both of them together, not once for
// each in turn.
TEST(LogFileSink, ADrainWithALimitKeepsItForTheSinksTogether) {
  Folder folder;
  const std::filesystem::path fifo = folder.path() / "stalled.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // A console whose every write takes longer than the drain's limit.
  CallLog screen(std::chrono::milliseconds(1200));
  std::thread drain;
  {
    CConsoleWriter console(screen, CConsoleWriter::Clock::now, CConsoleWriter::Drawing::OwnThread);
    WString failure;
    ASSERT_TRUE(console.OpenLogFile(text::FromUtf8(fifo.string()), failure))
        << text::ToUtf8(failure);
    // More than the FIFO takes, so that the log's thread waits in its write.
    const std::string padding(200000, 'x');
    console.WriteLine(text::FromUtf8(padding));
    console.WriteLine(u"read before the close");
    const auto started = std::chrono::steady_clock::now();
    const bool drawn = console.DrainFor(std::chrono::milliseconds(1000));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(drawn);
    // One limit and a slice or two of the waits, however many sinks wait.
    EXPECT_LT(took, std::chrono::milliseconds(1700));
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    drain = std::thread([reader] {
      char buffer[65536];
      while (::read(reader, buffer, sizeof buffer) > 0) {
      }
    });
  }
  drain.join();
  ::close(reader);
}
#endif

}  // namespace
