#pragma once
// Files that belong to the program lie beside its executable, found from
// /proc/self/exe, never from the working directory.
#include <string>

namespace kweb {

// Full path of the running executable.
std::string ExeFileName();
// Its folder, with a trailing "/".
std::string ExeFolder();
// The executable's full path with its extension (if any) replaced by Suffix:
// "/opt/k/kwebserver" + "_settings.db3" -> "/opt/k/kwebserver_settings.db3".
std::string ExeFileWithSuffix(const std::string& Suffix);
std::string ChangeFileSuffix(const std::string& FileName, const std::string& Suffix);

}  // namespace kweb
