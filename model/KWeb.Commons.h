#pragma once
// Server mode, the window title and the caption rule of enumeration values.
#include <cstdint>
#include <string>
#include <string_view>

namespace kweb {

enum TKWebServerMode : uint8_t { smLocalMode, smCloudMode };

// Never changed during a run; the configuration window reads it.
extern TKWebServerMode ServerMode;

// Run mode chosen by the program block from its first argument.
enum class TKRunMode : uint8_t { Status, Console, Service, Gui };
extern TKRunMode RunMode;

// Caption of an enumeration value name: drop the lower-case prefix, split into words
// (a capital after a lower-case letter starts a word; in a run of capitals the last one
// starts a word when a lower-case letter follows; a run of digits is a word), join with
// one blank, lower-case the first capital of every later word that is followed by a
// lower-case letter. "ctSQLConnection" -> "SQL connection".
std::string EnumCaption(std::string_view ValueName);

const char* ServerModeName(TKWebServerMode Mode);

// "Korvex Web Server x64 at the Local mode".
std::string ServerTitle();

inline constexpr std::string_view ServiceName = "KWebServer_x64";
inline constexpr std::string_view ServiceDisplayName = "Korvex Web Server x64";
inline constexpr std::string_view ServiceDescription = "WEB-сервер взаимодействия с учетной системой";

}  // namespace kweb
