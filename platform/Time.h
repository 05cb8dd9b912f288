#pragma once
// Time-log values: a packed 64-bit date-time (seconds in bits 0-5, minutes 6-11,
// hours 12-16, day-1 17-21, month-1 22-25, year from bit 26); 0 means no time.
#include <cstdint>
#include <string>

namespace kweb {

using TTimeLog = int64_t;

struct TDateTimeParts {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

// "YYYY-MM-DD" and "Thh:mm:ss": the two halves of an ISO 8601 date-time text.
std::string IsoDateText(const TDateTimeParts& P);
std::string IsoTimeText(const TDateTimeParts& P);
// "DD.MM.YYYY HH:MM:SS".
std::string RuDateTimeText(const TDateTimeParts& P);

TTimeLog TimeLogPack(const TDateTimeParts& P);
TDateTimeParts TimeLogUnpack(TTimeLog V);
// Now, in UTC.
TTimeLog TimeLogNowUTC();
// ISO 8601 "YYYY-MM-DDThh:mm:ss" (empty text for 0).
std::string TimeLogToIso(TTimeLog V);
// Seconds since 1970 of a time-log value read as UTC (0 for 0).
int64_t TimeLogToUnix(TTimeLog V);
TTimeLog TimeLogFromUnix(int64_t Seconds);

}  // namespace kweb

namespace kweb {

// Date-time values as the accounting system and its clients know them: days since
// 1899-12-30 with the time of day as the fraction (0 is 30.12.1899 00:00:00).
using TDateTime = double;

TDateTime DateTimePack(const TDateTimeParts& P);
TDateTimeParts DateTimeUnpack(TDateTime V);
// "DD.MM.YYYY HH:MM:SS".
std::string DateTimeToRu(TDateTime V);
// Parses ISO 8601 "YYYY-MM-DD", "YYYY-MM-DDThh:mm[:ss[.fff]]" (also with a blank for
// "T"); answers 0 when the text does not parse.
TDateTime DateTimeFromIso(const std::string& Text);
// Now in local time.
TDateTime DateTimeNowLocal();
// "YYYY-MM-DDThh:mm:ss" of the local time now.
std::string IsoNowLocal();

}  // namespace kweb
