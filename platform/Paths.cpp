#include "platform/Paths.h"

#include <filesystem>
#include <system_error>

namespace kweb {

std::string ExeFileName() {
  std::error_code Ec;
  auto P = std::filesystem::read_symlink("/proc/self/exe", Ec);
  return Ec ? std::string() : P.string();
}

std::string ExeFolder() {
  auto P = std::filesystem::path(ExeFileName()).parent_path().string();
  if (P.empty() || P.back() != '/') P += '/';
  return P;
}

std::string ChangeFileSuffix(const std::string& FileName, const std::string& Suffix) {
  std::filesystem::path P(FileName);
  auto Stem = P.stem().string();
  return (P.parent_path() / (Stem + Suffix)).string();
}

std::string FolderOrExeFolder(const std::string& Folder) {
  if (Folder.empty()) return ExeFolder();
  return Folder.back() == '/' ? Folder : Folder + "/";
}

std::string ExtraCaFile(const std::string& Folder) {
  std::string File = FolderOrExeFolder(Folder) + "ssl/ca.crt";
  std::error_code Ec;
  return std::filesystem::is_regular_file(File, Ec) ? File : std::string();
}

std::string ExeFileWithSuffix(const std::string& Suffix) { return ChangeFileSuffix(ExeFileName(), Suffix); }

}  // namespace kweb
