#pragma once
// The SQL connection kind: one provider's Firebird accounting database, reached through
// its stored procedures. Every operation runs on an attachment of its own, taken from the
// pool of the connection definition named after the provider settings row, and answers a
// result envelope. Many threads may call one connection at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pas/KWeb.PAS.h"

namespace kweb {

class TFbConnectionManager;
class TFbCursor;
class TOrmServer;

// A database failure message read into the envelope's Status and Error: a procedure's
// own "code;text" stands on the third CR LF line; a positive code other than 200 becomes
// the Status, anything else leaves 400.
struct TSQLFailure {
  int64_t Status = 400;
  std::string Error;
};
TSQLFailure ReadFailureMessage(const std::string& Message);

// The "Port" of a definition from a settings row's text: a decimal integer (leading
// blanks and a sign allowed), 0 when the text is empty, has no digits, has anything after
// its digits or does not fit.
int32_t PortOfText(std::string_view Text);

// The row JSON of a cursor: every remaining row, fetched now, as one JSON array text
// without blanks, one object per row with a member per column. Answers false, leaving Out
// empty, when there is no row.
bool WriteRowsJson(TFbCursor& Cursor, std::string& Out);

// What the caller is answered when the provider's database cannot be reached (no server
// at the address, no such file, credentials refused): the reason goes to the log only.
inline constexpr int64_t ProviderUnreachableStatus = 503;
inline constexpr const char* MsgProviderUnreachable = "Ошибка доступа к СУБД провайдера: база данных недоступна!";
// At most one log line per connection definition within this time while its database
// stays unreachable; the next line counts the failures in between.
inline constexpr int64_t UnreachableLogWindowMs = 60000;

class TKSQLConnection : public TKPASConnection {
 public:
  // Reads the provider settings row of the pipe from Settings and (re)writes its
  // connection definition in the process-wide manager. Raises TKPASConnException
  // "Pipe #<id> not found" when the pipe has no provider settings row (or there is no
  // settings database).
  TKSQLConnection(int64_t PASPipeID, const std::shared_ptr<TOrmServer>& Settings);
  // The same with another manager (tests, tools).
  TKSQLConnection(int64_t PASPipeID, const std::shared_ptr<TOrmServer>& Settings, TFbConnectionManager& Manager);
  ~TKSQLConnection() override;

  bool GetActive() override;
  void SetActive(bool Value) override;
  Json GetQuery(const std::string& QueryText) override;
  Json PostQuery(const std::string& QueryText, const Json& QueryData) override;
  RawByteString GetFile(const std::string& QueryText, const std::string& FileName) override;
  Json GetQuery(const TKSQLStatement& Query) override;
  Json PostQuery(const TKSQLStatement& Query, const Json& QueryData) override;
  RawByteString GetFile(const TKSQLStatement& Query, const std::string& FileName) override;
  Json GetOrder(const std::string& QueryOrder, const std::string& QueryItems, const std::string& QueryMods) override;
  Json GetOrders(const std::string& QueryOrder, const std::string& QueryItems, const std::string& QueryMods) override;
  Json PostOrder(const Json& AOrderInfo, int32_t UserID) override;
  Json GetPrintForm(const std::string& AFRQuery, const std::string& AHeadQuery, const std::string& ATableQuery,
                    const std::string& AVarsQuery, const std::string& AFormat,
                    const std::string& APrintedFormType) override;
  Json GetConnectionInfo() override;

  // The definition every operation uses (the settings row's Name) and its manager.
  const std::string& ConnDefName() const { return FConnDefName; }
  TFbConnectionManager& Manager() const { return *FManager; }

 private:
  void UpdateConnectionDef(TOrmServer* Settings);
  // Runs Work on a session of the definition and answers what it answers. A session that
  // cannot be had because the database cannot be reached answers 503 (and is logged);
  // any other failure is answered by Fail.
  template <class TWork, class TFail>
  Json InSession(bool ReadWrite, TWork&& Work, TFail&& Fail);
  Json Unreachable(const std::exception& Error);
  Json RunQuery(const TKSQLStatement& Query, bool ReadWrite);
  Json ReadOrders(const std::string& QueryOrder, const std::string& QueryItems, const std::string& QueryMods,
                  bool FirstOnly);

  TFbConnectionManager* FManager;
  std::string FConnDefName = "fbclient";
  // The log lines of an unreachable database: when the last one was written, and the
  // failures since.
  std::mutex FUnreachableLock;
  std::chrono::steady_clock::time_point FUnreachableLogged{};
  bool FUnreachableLoggedOnce = false;
  int64_t FUnreachableSince = 0;
};

TKPASKind SQLConnectionKind();

}  // namespace kweb
