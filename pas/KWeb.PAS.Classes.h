#pragma once
// The result envelope, the connection base every provider connection kind derives from,
// the base of the table objects, and the facade/factory contracts.
//
// Envelope: {"Status":200,"Result":value} or {"Status":code,"Error":text}. File bytes
// travel inside the process as a JSON binary value under "Result".
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "model/KWeb.PAS.Intf.h"
#include "platform/Firebird.h"
#include "platform/Json.h"

namespace kweb {

enum TKPASConnectionType : int32_t { ctSQLConnection, ctRestConnection, ctOleConnection, ctPipeConnection };
const char* ConnectionTypeName(TKPASConnectionType Type);  // "ctSQLConnection"

// Fixed texts of the envelope codes.
inline constexpr const char* MsgUnknownAnswerFormat = "Формат ответа не известен.";
inline constexpr const char* MsgNoProviderDB = "Ошибка доступа к СУБД провайдера!";
inline constexpr const char* MsgMethodNotSupported = "Удаленный метод не поддерживается";
inline constexpr const char* MsgProviderNotRegistered = "Провайдер {%} не зарегистрирован на сервере";
inline constexpr const char* MsgProviderTimeout = "Превышен интервал ожидания ответа от провайдера {%}";

Json ResultEnvelope(Json Result);
Json ErrorEnvelope(int64_t Status, const std::string& Error);

// The code a provider's answer fails with when its own "Status" cannot be passed on.
inline constexpr int64_t BadProviderStatus = 502;

// A result envelope as every reader of one reads it. One rule for its code: 200 is
// success; a failure keeps a code of 400-599; a missing "Status" reads 400; anything else
// (a redirect or another success code, 600 and above, zero, negative, a fraction, a text
// that is no whole number) reads 502, since passed on it would be taken for something
// else (a 204 drops the error text, a 302 sends the client elsewhere).
struct TKEnvelope {
  bool IsObject = false;         // an answer that is no object has none of the members
  int64_t Status = 400;
  const Json* ErrorMember = nullptr;   // "Error" as sent (it may be null)
  std::string Error;                   // its text; empty for none or null
  const Json* Result = nullptr;        // "Result" as sent (it may be null)
  bool Ok() const { return Status == 200; }

  // The parts point into Answer, which must outlive the reading. A reader that finds no
  // "Status" takes its own default: 400 for the normalizers, 405 for the Web API's
  // methods, 403 for the log-in; a code that is there always follows the one rule.
  static TKEnvelope Read(const Json& Answer, int64_t MissingStatus = 400);
  // The rule for a "Status" member's value (nullptr: missing, MissingStatus).
  static int64_t StatusOf(const Json* Status, int64_t MissingStatus = 400);
};
// What a table object answers when its facade has no connection.
inline Json NoConnectionEnvelope() { return ErrorEnvelope(403, MsgNoProviderDB); }

// First statement of a table operation: answer 403 before any query is built when
// there is no connection.
#define KWEB_NEED_CONNECTION \
  if (!FConnection) return ::kweb::NoConnectionEnvelope()

class TKPASConnException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by an operation a connection kind does not offer.
class EAbstractError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A statement of the SQL kind with the values bound to its "?" places, in order: what a
// caller sends travels as a value, never as statement text.
struct TKSQLStatement {
  std::string Text;
  TFbParams Params;
  // The statement with each text value written into it as a literal (quotes doubled) and
  // each integer in decimal: what it means, for log lines and tests.
  std::string Render() const;
};

class TKPASConnection {
 public:
  explicit TKPASConnection(int64_t PASPipeID);
  virtual ~TKPASConnection();
  TKPASConnection(const TKPASConnection&) = delete;
  TKPASConnection& operator=(const TKPASConnection&) = delete;

  int64_t PipeID() const { return FPipeID; }

  virtual bool GetActive();
  virtual void SetActive(bool Value);
  virtual Json GetQuery(const std::string& QueryText);
  virtual Json PostQuery(const std::string& QueryText, const Json& QueryData);
  virtual RawByteString GetFile(const std::string& QueryText, const std::string& FileName);
  virtual Json GetOrder(const std::string& QueryOrder, const std::string& QueryItems, const std::string& QueryMods);
  virtual Json GetOrders(const std::string& QueryOrder, const std::string& QueryItems, const std::string& QueryMods);
  virtual Json PostOrder(const Json& AOrderInfo, int32_t UserID);
  virtual Json GetPrintForm(const std::string& AFRQuery, const std::string& AHeadQuery,
                            const std::string& ATableQuery, const std::string& AVarsQuery,
                            const std::string& AFormat, const std::string& APrintedFormType);
  virtual Json GetConnectionInfo();
  // The same three operations on a statement with bound values (the SQL kind).
  virtual Json GetQuery(const TKSQLStatement& Query);
  virtual Json PostQuery(const TKSQLStatement& Query, const Json& QueryData);
  virtual RawByteString GetFile(const TKSQLStatement& Query, const std::string& FileName);

  // The server's sessions, for a kind whose provider keeps sessions of its own: a log-in
  // the provider accepted now serves the session of this side whose user row is
  // SessionUserID (0: it serves none), and a session of this side ended without a
  // log-out (expired, closed by the server). Kinds that keep nothing per session ignore
  // them; they are called under the server's session lock and must not wait.
  virtual void SessionBound(int64_t /*SessionUserID*/, uint32_t /*RemoteSessionID*/) {}
  virtual void SessionEnded(int64_t /*SessionUserID*/) {}

  // Normalizers: turn a raw answer into an envelope of the wanted shape. They never
  // raise for a bad answer. The Query forms call GetQuery first.
  Json GetIntegerValue(const Json& AResponse, const std::string& Field);
  Json GetIntegerValue(const std::string& Query, const std::string& Field);
  Json GetIntegerValue(const char* Query, const std::string& Field) { return GetIntegerValue(std::string(Query), Field); }
  Json GetStringValue(const std::string& Query, const std::string& Field);
  Json GetVariantArray(const Json& AResponse);
  Json GetVariantArray(const std::string& Query);
  Json GetVariantArray(const char* Query) { return GetVariantArray(std::string(Query)); }
  Json GetVariantValue(const Json& AResponse);
  Json GetVariantValue(const std::string& Query);
  Json GetVariantValue(const char* Query) { return GetVariantValue(std::string(Query)); }
  Json GetRawByteStringValue(const std::string& Query, const std::string& Field);
  Json GetIntegerValue(const TKSQLStatement& Query, const std::string& Field);
  Json GetStringValue(const TKSQLStatement& Query, const std::string& Field);
  Json GetVariantArray(const TKSQLStatement& Query);
  Json GetVariantValue(const TKSQLStatement& Query);
  Json GetRawByteStringValue(const TKSQLStatement& Query, const std::string& Field);

  // Pure forms of the normalizers on an answer (no connection needed).
  static Json NormalizeInteger(const Json& AResponse, const std::string& Field);
  static Json NormalizeString(const Json& AResponse, const std::string& Field);
  static Json NormalizeArray(const Json& AResponse);
  static Json NormalizeValue(const Json& AResponse);

 protected:
  int64_t FPipeID;
};

using TKPASConnectionPtr = std::shared_ptr<TKPASConnection>;

// Base of the table objects. Holds its connection by shared ownership, so a table a
// caller still holds never reads a freed connection.
class TKPASTable {
 public:
  explicit TKPASTable(TKPASConnectionPtr PASConnection) : FConnection(std::move(PASConnection)) {}
  virtual ~TKPASTable() = default;
  const TKPASConnectionPtr& Connection() const { return FConnection; }

  virtual Json ProviderQuery(const std::string& PINN, const Json& Query);
  virtual Json ProviderFileQuery(const std::string& PINN, const Json& Query);

 protected:
  TKPASConnectionPtr FConnection;
};

// The provider facade of one channel.
class IPAS {
 public:
  virtual ~IPAS() = default;
  virtual TKPASConnectionPtr Connection() = 0;
  virtual std::shared_ptr<IDinova> Dinova() = 0;
  virtual std::shared_ptr<IProduct> Products() = 0;
  virtual std::shared_ptr<IClient> Clients() = 0;
  virtual std::shared_ptr<IContact> Contacts() = 0;
  virtual std::shared_ptr<ISuggestion> Suggestions() = 0;
  virtual std::shared_ptr<IPASSecurity> Security() = 0;
  virtual std::shared_ptr<IPASProviders> Providers() = 0;
  virtual std::shared_ptr<IPASStatus> Status() = 0;
};

class IPASFactory {
 public:
  virtual ~IPASFactory() = default;
  virtual std::shared_ptr<IPAS> CreatePAS() = 0;
};

}  // namespace kweb
