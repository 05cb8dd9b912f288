#include "platform/Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/Paths.h"

namespace kweb {

namespace {

struct TLogState {
  std::mutex Mutex;
  std::shared_ptr<spdlog::logger> Logger;
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> Console;
  std::atomic<bool> Open{false};
};

TLogState& State() {
  static TLogState* S = new TLogState;  // never destroyed: lines may come from late destructors
  return *S;
}

const char* Tag(TLogLevel L) {
  switch (L) {
    case TLogLevel::Debug: return "debug ";
    case TLogLevel::Warning: return "warn  ";
    case TLogLevel::Error: return "ERROR ";
    case TLogLevel::Exception: return "EXC   ";
    case TLogLevel::ExceptionOS: return "EXCOS ";
    case TLogLevel::Custom1: return "cust1 ";
    case TLogLevel::Custom2: return "cust2 ";
    case TLogLevel::Custom3: return "cust3 ";
    case TLogLevel::Custom4: return "cust4 ";
    case TLogLevel::Monitoring: return "mon   ";
  }
  return "";
}

spdlog::level::level_enum SpdLevel(TLogLevel L) {
  switch (L) {
    case TLogLevel::Debug: return spdlog::level::debug;
    case TLogLevel::Warning: return spdlog::level::warn;
    case TLogLevel::Error:
    case TLogLevel::Exception:
    case TLogLevel::ExceptionOS: return spdlog::level::err;
    default: return spdlog::level::info;
  }
}

bool EchoedOnConsole(TLogLevel L) {
  return L == TLogLevel::Debug || L == TLogLevel::Error || L == TLogLevel::Exception ||
         L == TLogLevel::ExceptionOS;
}

// One message is one line of the file, whatever it holds (a channel name typed with a
// line break, a driver's status lines joined with CR LF): each break (CR LF, CR or LF)
// shows as a visible mark, breaks at the end are dropped.
constexpr std::string_view BreakMark = " \u23CE ";

void AppendFolded(std::string& Line, std::string_view Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.remove_suffix(1);
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (C != '\r' && C != '\n') {
      Line += C;
      continue;
    }
    if (C == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n') ++I;
    Line += BreakMark;
  }
}

}  // namespace

void LogOpen(const TLogSettings& Settings) {
  auto& S = State();
  std::lock_guard G(S.Mutex);
  std::string FileName = Settings.FileName.empty() ? ExeFileWithSuffix(".log") : Settings.FileName;
  auto File = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(FileName, Settings.RotateBytes,
                                                                     Settings.RotateFiles, false);
  // Local time with milliseconds, the thread number, then our own level tag.
  File->set_pattern("%Y%m%d %H%M%S.%e %6t %v");
  S.Console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  S.Console->set_pattern("%H:%M:%S %v");
  S.Console->set_level(Settings.ConsoleEcho ? spdlog::level::trace : spdlog::level::off);
  auto Logger = std::make_shared<spdlog::logger>("kweb", spdlog::sinks_init_list{File});
  Logger->set_level(spdlog::level::trace);
  Logger->flush_on(spdlog::level::off);
  if (S.Logger) S.Logger->flush();
  S.Logger = Logger;
  S.Open = true;
  static std::once_flag FlushOnce;
  int Seconds = Settings.FlushSeconds > 0 ? Settings.FlushSeconds : 5;
  std::call_once(FlushOnce, [Seconds] { spdlog::flush_every(std::chrono::seconds(Seconds)); });
  spdlog::register_logger(Logger);  // flush_every walks the registry
}

void LogClose() {
  auto& S = State();
  std::lock_guard G(S.Mutex);
  if (S.Logger) {
    S.Logger->flush();
    spdlog::drop(S.Logger->name());
  }
  S.Logger.reset();
  S.Open = false;
}

void LogFlush() {
  auto& S = State();
  std::lock_guard G(S.Mutex);
  if (S.Logger) S.Logger->flush();
}

bool LogIsOpen() { return State().Open; }

void LogSetConsoleEcho(bool On) {
  auto& S = State();
  std::lock_guard G(S.Mutex);
  if (S.Console) S.Console->set_level(On ? spdlog::level::trace : spdlog::level::off);
}

void Log(TLogLevel Level, std::string_view Text) {
  auto& S = State();
  if (!S.Open) return;
  std::shared_ptr<spdlog::logger> Logger;
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> Console;
  {
    std::lock_guard G(S.Mutex);
    Logger = S.Logger;
    Console = S.Console;
  }
  if (!Logger) return;
  std::string Line;
  Line.reserve(Text.size() + 8);
  Line += Tag(Level);
  AppendFolded(Line, Text);
  Logger->log(SpdLevel(Level), Line);
  if (Console && Console->level() != spdlog::level::off && EchoedOnConsole(Level)) {
    spdlog::details::log_msg Msg("kweb", SpdLevel(Level), Line);
    Console->log(Msg);
    Console->flush();
  }
}

}  // namespace kweb

#if defined(__SANITIZE_ADDRESS__)
// fontconfig (under pango for bills, under Qt for the window) keeps what it parsed and
// matched for the life of the process and drops some of it on the way out; that is not
// ours to free. It sits here because every program and test links the log, so the hook is
// always in the binary (an object of a static library nobody calls would be left out).
// Only sanitizer builds carry it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
