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

// Folder when it is not empty, else the executable's folder; always with a trailing "/".
std::string FolderOrExeFolder(const std::string& Folder);

// The one trust rule of every outgoing TLS connection (REST kind, pipe client,
// suggestions): the system's certificate store plus, when the file exists,
// ssl/ca.crt in Folder (empty: beside the executable), for a private certificate
// authority. Answers that file's full path, or "" when there is none.
std::string ExtraCaFile(const std::string& Folder = "");

}  // namespace kweb
