#include "model/KWeb.Commons.h"

#include <vector>

#include "platform/Format.h"

namespace kweb {

TKWebServerMode ServerMode = smLocalMode;
TKRunMode RunMode = TKRunMode::Status;

static bool IsLower(char C) { return C >= 'a' && C <= 'z'; }
static bool IsUpper(char C) { return C >= 'A' && C <= 'Z'; }
static bool IsDigit(char C) { return C >= '0' && C <= '9'; }

std::string EnumCaption(std::string_view Name) {
  size_t I = 0;
  while (I < Name.size() && IsLower(Name[I])) ++I;
  std::string_view Rest = Name.substr(I);
  std::vector<std::string> Words;
  std::string Cur;
  for (size_t K = 0; K < Rest.size(); ++K) {
    char C = Rest[K];
    bool Start = false;
    if (!Cur.empty()) {
      char P = Rest[K - 1];
      if (IsDigit(C) != IsDigit(P)) Start = true;
      else if (IsUpper(C) && IsLower(P)) Start = true;
      else if (IsUpper(C) && IsUpper(P) && K + 1 < Rest.size() && IsLower(Rest[K + 1])) Start = true;
    }
    if (Start) {
      Words.push_back(Cur);
      Cur.clear();
    }
    Cur += C;
  }
  if (!Cur.empty()) Words.push_back(Cur);
  std::string R;
  for (size_t W = 0; W < Words.size(); ++W) {
    std::string Word = Words[W];
    if (W > 0 && Word.size() > 1 && IsUpper(Word[0]) && IsLower(Word[1])) Word[0] = char(Word[0] + 32);
    if (W > 0) R += ' ';
    R += Word;
  }
  return R;
}

const char* ServerModeName(TKWebServerMode Mode) {
  return Mode == smCloudMode ? "smCloudMode" : "smLocalMode";
}

std::string ServerTitle() {
  return SFormat("%s at the %s", std::string(ServiceDisplayName), EnumCaption(ServerModeName(ServerMode)));
}

}  // namespace kweb
