#pragma once
// The one process-wide log: a file beside the executable named after it with ".log",
// appended to, rotated at 2048 KB keeping 10 files, flushed every 5 seconds, local time
// stamps and thread numbers on every line; an optional console echo of error-class and
// debug lines. Before LogOpen is called lines go nowhere. Every message is one line:
// line breaks inside it are written as " ⏎ ", breaks at its end are dropped.
#include <string>
#include <string_view>

#include "platform/Format.h"

namespace kweb {

enum class TLogLevel {
  Debug,
  Warning,
  Error,
  Exception,
  ExceptionOS,
  Custom1,
  Custom2,
  Custom3,
  Custom4,
  Monitoring,
};

struct TLogSettings {
  std::string FileName;            // empty: the executable's path with ".log"
  bool ConsoleEcho = false;        // echo error-class and debug lines to stdout
  size_t RotateBytes = 2048 * 1024;
  size_t RotateFiles = 10;
  int FlushSeconds = 5;
};

void LogOpen(const TLogSettings& Settings);
void LogClose();
// Writes everything buffered now (tests read the file afterwards).
void LogFlush();
bool LogIsOpen();
void LogSetConsoleEcho(bool On);

void Log(TLogLevel Level, std::string_view Text);

// "%" template with arguments (see platform/Format.h).
template <class... A>
void LogFmt(TLogLevel Level, std::string_view Template, const A&... Args) {
  Log(Level, Fmt(Template, Args...));
}

// Text of a secret in a log line.
inline constexpr std::string_view LogMask = "***";

}  // namespace kweb
