#pragma once
// The comparison of the "SYSTEMNOCASE" and "WIN32NOCASE" collations: case folded for
// ASCII, Latin-1 and Cyrillic letters, invalid UTF-8 bytes kept apart.
#include <string_view>

namespace kweb {

// -1, 0 or 1.
int OrmCompareNoCase(std::string_view A, std::string_view B);

}  // namespace kweb
