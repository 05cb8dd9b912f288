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

std::string ExeFileWithSuffix(const std::string& Suffix) { return ChangeFileSuffix(ExeFileName(), Suffix); }

}  // namespace kweb
