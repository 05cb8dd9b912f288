// Content types of the file answers: by extension, and by the first bytes when the
// caller names none.
#include <cstring>

#include "platform/Rest.h"

namespace kweb {

namespace {

struct TExtType {
  const char* Ext;
  const char* Type;
};

const TExtType ExtTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/csv"},
    {"xml", "application/xml"},
    {"xsl", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/x-rar-compressed"},
    {"tar", "application/x-tar"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"flac", "audio/flac"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"avi", "video/x-msvideo"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"doc", "application/msword"},
    {"dot", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"rtf", "application/rtf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
};

bool At(std::string_view B, size_t Offset, std::string_view Magic) {
  return B.size() >= Offset + Magic.size() && std::memcmp(B.data() + Offset, Magic.data(), Magic.size()) == 0;
}

}  // namespace

std::string ContentTypeFromFileName(std::string_view FileName) {
  auto Slash = FileName.find_last_of("/\\");
  std::string_view Name = Slash == std::string_view::npos ? FileName : FileName.substr(Slash + 1);
  auto Dot = Name.rfind('.');
  if (Dot == std::string_view::npos || Dot + 1 >= Name.size()) return {};
  std::string_view Ext = Name.substr(Dot + 1);
  for (const auto& E : ExtTypes)
    if (SameTextA(Ext, E.Ext)) return E.Type;
  return {};
}

std::string ContentTypeFromBuffer(std::string_view B) {
  using namespace std::string_view_literals;
  if (At(B, 0, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (At(B, 0, "GIF87a"sv) || At(B, 0, "GIF89a"sv)) return "image/gif";
  if (At(B, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (At(B, 0, "%PDF-"sv)) return "application/pdf";
  if (At(B, 0, "BM"sv) && B.size() >= 14 && At(B, 6, "\0\0\0\0"sv)) return "image/bmp";
  if (At(B, 0, "II*\0"sv) || At(B, 0, "MM\0*"sv)) return "image/tiff";
  if (At(B, 0, "\0\0\1\0"sv) && B.size() >= 6) return "image/x-icon";
  if (At(B, 0, "RIFF"sv) && At(B, 8, "WEBP"sv)) return "image/webp";
  if (At(B, 0, "RIFF"sv) && At(B, 8, "WAVE"sv)) return "audio/wav";
  if (At(B, 0, "RIFF"sv) && At(B, 8, "AVI "sv)) return "video/x-msvideo";
  if (At(B, 4, "ftypavif"sv)) return "image/avif";
  if (At(B, 4, "ftyp"sv)) return "video/mp4";
  if (At(B, 0, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (At(B, 0, "ID3"sv) || (B.size() >= 2 && uint8_t(B[0]) == 0xFF && (uint8_t(B[1]) & 0xE0) == 0xE0))
    return "audio/mpeg";
  if (At(B, 0, "OggS"sv)) return "audio/ogg";
  if (At(B, 0, "fLaC"sv)) return "audio/flac";
  if (At(B, 0, "\0\0\1\xBA"sv) || At(B, 0, "\0\0\1\xB3"sv)) return "video/mpeg";
  if (At(B, 0, "PK\3\4"sv)) {
    // Office Open XML files are zip archives whose first entry names their kind.
    std::string_view Head = B.substr(0, std::min<size_t>(B.size(), 2048));
    if (Head.find("word/") != std::string_view::npos)
      return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    if (Head.find("xl/") != std::string_view::npos)
      return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    if (Head.find("ppt/") != std::string_view::npos)
      return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
    return "application/zip";
  }
  if (At(B, 0, "\x1F\x8B"sv)) return "application/gzip";
  if (At(B, 0, "7z\xBC\xAF\x27\x1C"sv)) return "application/x-7z-compressed";
  if (At(B, 0, "Rar!\x1A\x07"sv)) return "application/x-rar-compressed";
  if (At(B, 257, "ustar"sv)) return "application/x-tar";
  if (At(B, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return "application/msword";
  if (At(B, 0, "{\\rtf"sv)) return "application/rtf";
  if (At(B, 0, "wOFF"sv)) return "font/woff";
  if (At(B, 0, "wOF2"sv)) return "font/woff2";
  if (At(B, 0, "\0\1\0\0\0"sv)) return "font/ttf";
  if (At(B, 0, "OTTO"sv)) return "font/otf";
  return {};
}

}  // namespace kweb
