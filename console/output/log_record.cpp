/*
 * Holds a run's log file from Open until a write fails or End closes it. One mutex covers these
 * steps, so a closing line from one thread cannot land inside another's batch. Once the file is
 * dropped, later calls of Append and End do nothing. StampLines puts the time and process id
 * before each line.
 */
#include "output/log_record.h"

#include <cstdio>

#include <utility>
#include "platform/process.h"

namespace {

WString CannotWriteText(const WString& path, WString reason) {
  return u"Cannot write the log file \"" + path + u"\": " + std::move(reason) +
         u". The run goes on without it.";
}

}  // namespace

bool LogRecord::Open(const WString& path, WString& failure) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_path = path;
  m_processId = platform::OwnProcessId();
  // Task Scheduler and cron start the helper in folders of their own, so a relative path would
  // name a different file for each way of starting it.
  if (!platform::IsAbsolutePath(path)) {
    failure = CannotWriteText(path, u"the path is not absolute");
    return false;
  }
  platform::SystemError error;
  m_file = platform::OpenLogFile(path, error);
  // Mirrors m_file for IsOpen, which takes no lock; each place that drops the file must clear it
  // too.
  m_open.store(m_file != nullptr);
  if (!m_file) failure = CannotWriteLogText(path, error);
  return m_file != nullptr;
}

bool LogRecord::Append(const std::string& lines, platform::SystemError& error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A file already given up counts as success, so only the write that failed is reported, not each
  // batch after it.
  if (!m_file || lines.empty()) return true;
  if (m_file->Append(lines, error)) return true;
  m_file.reset();
  m_open.store(false);
  return false;
}

void LogRecord::End(const WString& lastLine) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_file) return;
  if (!lastLine.empty()) {
    platform::SystemError ignored;
    m_file->Append(
        StampLines(text::ToUtf8(u"-- " + lastLine) + "\n", platform::LocalNow(), m_processId),
        ignored);
  }
  m_file.reset();
  m_open.store(false);
}

std::string StampLines(const std::string& lines, const platform::LocalTime& time,
                       uint32_t processId) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d [%lu] ", time.year, time.month,
                time.day, time.hour, time.minute, time.second,
                static_cast<unsigned long>(processId));
  std::string out;
  out.reserve(lines.size() + 20);
  size_t start = 0;
  while (start < lines.size()) {
    // Each piece keeps its '\n': "a\nb\n" becomes two stamped lines, and a last piece without one
    // is stamped too.
    size_t end = lines.find('\n', start);
    end = end == std::string::npos ? lines.size() : end + 1;
    out += stamp;
    out.append(lines, start, end - start);
    start = end;
  }
  return out;
}

WString CannotWriteLogText(const WString& path, const platform::SystemError& error) {
  // The system's text may end with its own full stop and line break.
  WString reason = platform::SystemText(error);
  // "Access is denied.\r\n" loses its last three characters here, since CannotWriteText adds a
  // full stop of its own.
  while (!reason.empty() && (reason.back() == u'\r' || reason.back() == u'\n' ||
                             reason.back() == u' ' || reason.back() == u'.')) {
    reason.pop_back();
  }
  return CannotWriteText(path, std::move(reason));
}
