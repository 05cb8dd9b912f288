#include "platform/Time.h"

#include <fmt/format.h>

#include <chrono>

namespace kweb {

std::string IsoDateText(const TDateTimeParts& P) { return fmt::format("{:04}-{:02}-{:02}", P.Year, P.Month, P.Day); }

std::string IsoTimeText(const TDateTimeParts& P) {
  return fmt::format("T{:02}:{:02}:{:02}", P.Hour, P.Minute, P.Second);
}

std::string RuDateTimeText(const TDateTimeParts& P) {
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", P.Day, P.Month, P.Year, P.Hour, P.Minute, P.Second);
}

TTimeLog TimeLogPack(const TDateTimeParts& P) {
  if (P.Year == 0 && P.Month == 0 && P.Day == 0 && P.Hour == 0 && P.Minute == 0 && P.Second == 0) return 0;
  return (TTimeLog(P.Second) & 63) | ((TTimeLog(P.Minute) & 63) << 6) | ((TTimeLog(P.Hour) & 31) << 12) |
         ((TTimeLog(P.Day - 1) & 31) << 17) | ((TTimeLog(P.Month - 1) & 15) << 22) | (TTimeLog(P.Year) << 26);
}

TDateTimeParts TimeLogUnpack(TTimeLog V) {
  TDateTimeParts P;
  if (V == 0) return P;
  P.Second = int(V & 63);
  P.Minute = int((V >> 6) & 63);
  P.Hour = int((V >> 12) & 31);
  P.Day = int((V >> 17) & 31) + 1;
  P.Month = int((V >> 22) & 15) + 1;
  P.Year = int(V >> 26);
  return P;
}

TTimeLog TimeLogFromUnix(int64_t Seconds) {
  using namespace std::chrono;
  sys_seconds T{seconds{Seconds}};
  auto Day = floor<days>(T);
  year_month_day Ymd{Day};
  hh_mm_ss<seconds> Hms{T - Day};
  TDateTimeParts P;
  P.Year = int(Ymd.year());
  P.Month = int(unsigned(Ymd.month()));
  P.Day = int(unsigned(Ymd.day()));
  P.Hour = int(Hms.hours().count());
  P.Minute = int(Hms.minutes().count());
  P.Second = int(Hms.seconds().count());
  return TimeLogPack(P);
}

TTimeLog TimeLogNowUTC() {
  using namespace std::chrono;
  return TimeLogFromUnix(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

int64_t TimeLogToUnix(TTimeLog V) {
  using namespace std::chrono;
  if (V == 0) return 0;
  auto P = TimeLogUnpack(V);
  sys_days D = year{P.Year} / month{unsigned(P.Month)} / day{unsigned(P.Day)};
  return D.time_since_epoch().count() * 86400LL + P.Hour * 3600LL + P.Minute * 60LL + P.Second;
}

std::string TimeLogToIso(TTimeLog V) {
  if (V == 0) return {};
  auto P = TimeLogUnpack(V);
  return IsoDateText(P) + IsoTimeText(P);
}

}  // namespace kweb

#include <cmath>
#include <ctime>
#include <regex>

namespace kweb {

namespace {
constexpr int64_t DateTimeDayOfUnixEpoch = 25569;  // 1970-01-01 as days since 1899-12-30
}

TDateTime DateTimePack(const TDateTimeParts& P) {
  using namespace std::chrono;
  if (P.Year == 0) return (P.Hour * 3600.0 + P.Minute * 60.0 + P.Second) / 86400.0;
  sys_days D = year{P.Year} / month{unsigned(P.Month)} / day{unsigned(P.Day)};
  double Days = double(D.time_since_epoch().count() + DateTimeDayOfUnixEpoch);
  return Days + (P.Hour * 3600.0 + P.Minute * 60.0 + P.Second) / 86400.0;
}

TDateTimeParts DateTimeUnpack(TDateTime V) {
  using namespace std::chrono;
  int64_t TotalSeconds = int64_t(std::llround(V * 86400.0));
  int64_t Days = TotalSeconds >= 0 ? TotalSeconds / 86400 : -((-TotalSeconds + 86399) / 86400);
  int64_t Secs = TotalSeconds - Days * 86400;
  sys_days D{days{Days - DateTimeDayOfUnixEpoch}};
  year_month_day Ymd{D};
  TDateTimeParts P;
  P.Year = int(Ymd.year());
  P.Month = int(unsigned(Ymd.month()));
  P.Day = int(unsigned(Ymd.day()));
  P.Hour = int(Secs / 3600);
  P.Minute = int(Secs / 60 % 60);
  P.Second = int(Secs % 60);
  return P;
}

std::string DateTimeToRu(TDateTime V) {
  return RuDateTimeText(DateTimeUnpack(V));
}

TDateTime DateTimeFromIso(const std::string& Text) {
  static const std::regex Re(R"(^\s*(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?)?\s*$)");
  std::smatch M;
  if (!std::regex_match(Text, M, Re)) return 0;
  TDateTimeParts P;
  P.Year = std::stoi(M[1]);
  P.Month = std::stoi(M[2]);
  P.Day = std::stoi(M[3]);
  if (M[4].matched) {
    P.Hour = std::stoi(M[4]);
    P.Minute = std::stoi(M[5]);
    if (M[6].matched) P.Second = std::stoi(M[6]);
  }
  using namespace std::chrono;
  year_month_day Ymd{year{P.Year}, month{unsigned(P.Month)}, day{unsigned(P.Day)}};
  if (!Ymd.ok() || P.Hour > 23 || P.Minute > 59 || P.Second > 59) return 0;
  return DateTimePack(P);
}

static std::tm LocalNow() {
  std::time_t T = std::time(nullptr);
  std::tm Tm{};
  localtime_r(&T, &Tm);
  return Tm;
}

TDateTime DateTimeNowLocal() {
  auto Tm = LocalNow();
  return DateTimePack({Tm.tm_year + 1900, Tm.tm_mon + 1, Tm.tm_mday, Tm.tm_hour, Tm.tm_min, Tm.tm_sec});
}

std::string IsoNowLocal() {
  auto Tm = LocalNow();
  char Buf[32];
  std::strftime(Buf, sizeof Buf, "%Y-%m-%dT%H:%M:%S", &Tm);
  return Buf;
}

}  // namespace kweb
