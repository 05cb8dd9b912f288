#include "server/KWeb.Server.StaticFiles.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/Format.h"
#include "platform/Time.h"

namespace kweb {

namespace fs = std::filesystem;

namespace {

inline constexpr const char* MsgBadParams = "Не правильно заданы параметры метода!";

// Byte counts as the framework writes them: "921 B", "1.5 KB", "12 MB".
std::string SizeText(uint64_t Bytes) {
  if (Bytes <= 921) return std::to_string(Bytes) + " B";
  static const char* Units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double V = double(Bytes) / 1024.0;
  size_t U = 0;
  while (V > 921.0 && U + 1 < std::size(Units)) {
    V /= 1024.0;
    ++U;
  }
  double R = std::round(V * 10.0) / 10.0;
  if (R == std::floor(R)) return fmt::format("{:.0f} {}", R, Units[U]);
  return fmt::format("{:.1f} {}", R, Units[U]);
}

// Text written into the page: a file name is data, never markup (a name holding
// "<script>" would otherwise run in the reader's browser).
std::string HtmlText(std::string_view Text) {
  std::string R;
  R.reserve(Text.size());
  for (char C : Text) {
    switch (C) {
      case '&': R += "&amp;"; break;
      case '<': R += "&lt;"; break;
      case '>': R += "&gt;"; break;
      case '"': R += "&quot;"; break;
      case '\'': R += "&#39;"; break;
      default: R += C;
    }
  }
  return R;
}

// Modification time of a file as local "DD.MM.YYYY HH:MM:SS".
std::string FileTimeText(const std::string& FileName) {
  struct stat St {};
  if (::stat(FileName.c_str(), &St) != 0) return {};
  std::tm T{};
  time_t Secs = St.st_mtime;
  localtime_r(&Secs, &T);
  return RuDateTimeText({T.tm_year + 1900, T.tm_mon + 1, T.tm_mday, T.tm_hour, T.tm_min, T.tm_sec});
}

// Canonical form of P when it lies in Root (Root itself included); nullopt otherwise
// or when it does not exist.
std::optional<fs::path> InsideFolder(const fs::path& Root, const fs::path& Path) {
  std::error_code Ec;
  fs::path C = fs::canonical(Path, Ec);
  if (Ec) return std::nullopt;
  const std::string& RS = Root.native();
  const std::string& CS = C.native();
  if (CS == RS || (CS.size() > RS.size() && CS.compare(0, RS.size(), RS) == 0 && CS[RS.size()] == '/')) return C;
  return std::nullopt;
}

}  // namespace

void TKWebStaticFiles::Serve(TRestContext& Ctxt, const std::string& Root) const {
  // The path as received; "/" and "\" both separate.
  std::string Path = Ctxt.MethodPath();
  std::replace(Path.begin(), Path.end(), '/', '\\');
  size_t B = Path.find_first_not_of('\\');
  Path = B == std::string::npos ? std::string() : Path.substr(B);
  while (!Path.empty() && Path.back() == '\\') Path.pop_back();
  if (Path.find("..") != std::string::npos) return Ctxt.Error(MsgBadParams, 404);

  std::string FsPath = Path;
  std::replace(FsPath.begin(), FsPath.end(), '\\', '/');
  // Hidden entries are neither listed nor served; FsPath has no separator at either end,
  // so an empty segment shows as "//".
  if (!FsPath.empty() &&
      (FsPath.front() == '.' || FsPath.find("//") != std::string::npos || FsPath.find("/.") != std::string::npos))
    return Ctxt.Error("", 404);

  std::error_code Ec;
  fs::path Www = fs::canonical(FWwwFolder, Ec);
  if (Ec) return Ctxt.Error("", 404);
  // The final path, links resolved, must stay inside www.
  std::optional<fs::path> Full = InsideFolder(Www, FsPath.empty() ? Www : Www / FsPath);
  if (!Full) return Ctxt.Error("", 404);

  if (fs::is_directory(*Full, Ec)) return Ctxt.Returns(IndexPage(Path, Full->native(), Root), 200, HtmlContentType);
  Ctxt.ReturnFile(Full->native());
}

std::string TKWebStaticFiles::IndexPage(const std::string& Path, const std::string& Folder,
                                        const std::string& Root) const {
  std::error_code Ec;
  fs::path Www = fs::canonical(FWwwFolder, Ec);
  std::vector<std::string> Dirs, Files;
  for (fs::directory_iterator It(Folder, Ec), End; !Ec && It != End; It.increment(Ec)) {
    std::string Name = It->path().filename().native();
    if (Name.empty() || Name.front() == '.') continue;
    // A link that leads out of www is not offered.
    if (!InsideFolder(Www, It->path())) continue;
    std::error_code E2;
    if (It->is_directory(E2))
      Dirs.push_back(Name);
    else if (It->is_regular_file(E2))
      Files.push_back(Name);
  }
  std::sort(Dirs.begin(), Dirs.end());
  std::sort(Files.begin(), Files.end());

  std::string L = Path;
  std::replace(L.begin(), L.end(), '\\', '/');
  if (!L.empty()) L += '/';

  std::string R = Fmt("<html><body style=\"font-family: Arial\"><h3>%</h3><p><table>",
                      HtmlText(Path.empty() ? std::string("www") : "www\\" + Path));
  if (!L.empty()) {
    // The way up: L without its last segment.
    std::string Up = L;
    while (!Up.empty() && Up.back() == '/') Up.pop_back();
    while (!Up.empty() && Up.back() != '/') Up.pop_back();
    R += Fmt("<tr><td><b><a href=\"/%/html/%\">[%]</a></b></td></tr>", Root, HtmlText(Up), "..");
  }
  for (const std::string& D : Dirs)
    R += Fmt("<tr><td><b><a href=\"/%/html/%\">[%]</a></b></td></tr>", Root, HtmlText(L + D), HtmlText(D));
  for (const std::string& F : Files) {
    std::string Full = Folder + "/" + F;
    std::error_code E2;
    uint64_t Size = fs::file_size(Full, E2);
    R += Fmt("<tr><td><b><a href=\"/%/html/%\">%</a></b></td><td>%</td><td>%</td></td></tr>", Root, HtmlText(L + F),
             HtmlText(F), SizeText(E2 ? 0 : Size), FileTimeText(Full));
  }
  R += "</table></p><p><i>Powered by Korvex-IT <strong>TKWebApiServer</strong></i> - see <a href=/" + Root +
       "/status>API Status</a></p></body></html>";
  return R;
}

}  // namespace kweb
