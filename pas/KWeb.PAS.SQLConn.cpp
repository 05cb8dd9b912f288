#include "pas/KWeb.PAS.SQLConn.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include "model/KWeb.Commons.h"
#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.SQL.h"
#include "platform/FirebirdPool.h"
#include "platform/Format.h"
#include "platform/JsonValue.h"
#include "platform/Log.h"
#include "print/KWeb.Print.Report.h"

namespace kweb {

// ---------------------------------------------------------------------------------------
// Failure messages and ports

TSQLFailure ReadFailureMessage(const std::string& RawMessage) {
  TSQLFailure R;
  const std::string Message = FbTextToUtf8(RawMessage);
  const size_t P1 = Message.find("\r\n");
  const size_t P2 = P1 == std::string::npos ? std::string::npos : Message.find("\r\n", P1 + 2);
  if (P2 == std::string::npos) {
    R.Error = Message;
    return R;
  }
  const size_t P3 = Message.find("\r\n", P2 + 2);
  const std::string L = Message.substr(P2 + 2, P3 == std::string::npos ? std::string::npos : P3 - P2 - 2);
  if (L.empty()) {
    R.Error = L;
    return R;
  }
  const size_t S1 = L.find(';');
  const std::string First = L.substr(0, S1);
  int64_t Code = IntAtStart(First);
  if (S1 == std::string::npos) {
    R.Error = L;
  } else {
    const size_t S2 = L.find(';', S1 + 1);
    R.Error = L.substr(S1 + 1, S2 == std::string::npos ? std::string::npos : S2 - S1 - 1);
  }
  // A refusal never reads as success.
  if (Code > 0 && Code != 200) R.Status = Code;
  return R;
}

int32_t PortOfText(std::string_view Text) {
  size_t I = 0;
  while (I < Text.size() && (Text[I] == ' ' || Text[I] == '\t')) ++I;
  bool Neg = false;
  if (I < Text.size() && (Text[I] == '+' || Text[I] == '-')) Neg = Text[I++] == '-';
  if (I >= Text.size()) return 0;
  int64_t V = 0;
  for (; I < Text.size(); ++I) {
    char C = Text[I];
    if (C < '0' || C > '9') return 0;
    V = V * 10 + (C - '0');
    if (V > int64_t(std::numeric_limits<int32_t>::max()) + 1) return 0;
  }
  V = Neg ? -V : V;
  if (V > std::numeric_limits<int32_t>::max() || V < std::numeric_limits<int32_t>::min()) return 0;
  return int32_t(V);
}

// ---------------------------------------------------------------------------------------
// Row JSON

namespace {

// 1899-12-30, the day a date-time value of zero stands for, in days since 1858-11-17.
constexpr int32_t ZeroDate = 15018;

void AppendJsonString(std::string& Out, std::string_view Text) {
  static const char Hex[] = "0123456789abcdef";
  Out += '"';
  for (char Ch : Text) {
    unsigned char C = static_cast<unsigned char>(Ch);
    switch (C) {
      case '"': Out += "\\\""; break;
      case '\\': Out += "\\\\"; break;
      case '\b': Out += "\\b"; break;
      case '\f': Out += "\\f"; break;
      case '\n': Out += "\\n"; break;
      case '\r': Out += "\\r"; break;
      case '\t': Out += "\\t"; break;
      default:
        if (C < 0x20) {
          Out += "\\u00";
          Out += Hex[C >> 4];
          Out += Hex[C & 15];
        } else {
          Out += Ch;
        }
    }
  }
  Out += '"';
}

// Binary data: U+FFF0, then the bytes in Base64.
void AppendBinary(std::string& Out, std::string_view Bytes) {
  Out += '"';
  Out += JsonBytesMark;
  AppendBase64(Out, Bytes);
  Out += '"';
}

// An exact decimal: Raw * 10^Scale, without trailing zeros or a bare point.
void AppendScaled(std::string& Out, int64_t Raw, int Scale) {
  const bool Neg = Raw < 0;
  const uint64_t M = Neg ? uint64_t(0) - uint64_t(Raw) : uint64_t(Raw);
  std::string D = std::to_string(M);
  const size_t S = size_t(-Scale);
  if (D.size() <= S) D.insert(0, S - D.size() + 1, '0');
  std::string_view Int(D.data(), D.size() - S);
  std::string_view Frac(D.data() + D.size() - S, S);
  while (!Frac.empty() && Frac.back() == '0') Frac.remove_suffix(1);
  if (Neg && M != 0) Out += '-';
  Out += Int;
  if (!Frac.empty()) {
    Out += '.';
    Out += Frac;
  }
}

// Shortest decimal form with at most Precision significant digits, in the C locale.
void AppendDouble(std::string& Out, double Value, int Precision) {
  if (!std::isfinite(Value)) {
    Out += "null";
    return;
  }
  char Buf[64];
  auto R = std::to_chars(Buf, Buf + sizeof Buf, Value, std::chars_format::general, Precision);
  Out.append(Buf, R.ptr);
}

void AppendDate(std::string& Out, const TFbDate& Date) {
  fmt::format_to(std::back_inserter(Out), "{:04}-{:02}-{:02}", Date.Year, Date.Month, Date.Day);
}

void AppendTime(std::string& Out, const TFbTime& Time) {
  fmt::format_to(std::back_inserter(Out), "T{:02}:{:02}:{:02}", Time.Hour, Time.Minute, Time.Second);
}

void AppendValue(std::string& Out, TFbCursor& Cursor, size_t Column) {
  const TFbColumn& Col = Cursor.Columns()[Column];
  if (Col.Type == TFbColumnType::Null || Cursor.IsNull(Column)) {
    Out += "null";
    return;
  }
  switch (Col.Type) {
    case TFbColumnType::Text:
    case TFbColumnType::Varying:
      if (Col.CharSet == FbCharSetOctets) {
        std::string_view Raw = Cursor.RawText(Column);
        if (Col.Type == TFbColumnType::Text)
          while (!Raw.empty() && Raw.back() == '\0') Raw.remove_suffix(1);
        AppendBinary(Out, Raw);
      } else {
        AppendJsonString(Out, Cursor.AsString(Column));
      }
      return;
    case TFbColumnType::SmallInt:
    case TFbColumnType::Integer:
    case TFbColumnType::BigInt:
      if (Col.Scale < 0)
        AppendScaled(Out, Cursor.AsInt64(Column), Col.Scale);
      else
        Out += std::to_string(Cursor.AsInt64(Column));
      return;
    case TFbColumnType::Boolean:
      Out += Cursor.AsBoolean(Column) ? "true" : "false";
      return;
    case TFbColumnType::Double:
      AppendDouble(Out, Cursor.AsDouble(Column), 15);
      return;
    case TFbColumnType::Float:
      AppendDouble(Out, Cursor.AsDouble(Column), 8);
      return;
    case TFbColumnType::Date:
      Out += '"';
      AppendDate(Out, Cursor.AsDate(Column));
      Out += '"';
      return;
    case TFbColumnType::Time:
      Out += '"';
      AppendTime(Out, Cursor.AsTime(Column));
      Out += '"';
      return;
    case TFbColumnType::Timestamp: {
      TFbTimestamp Ts = Cursor.AsTimestamp(Column);
      Out += '"';
      if (Ts.RawDate != ZeroDate) AppendDate(Out, Ts.Date);
      if (Ts.RawTime != 0) AppendTime(Out, Ts.Time);
      Out += '"';
      return;
    }
    case TFbColumnType::Blob: {
      std::string B = Cursor.ReadBlob(Column);
      if (Col.IsTextBlob()) {
        AppendJsonString(Out, FbTextToUtf8(B));
      } else if (B.empty()) {
        Out += "null";
      } else {
        AppendBinary(Out, B);
      }
      return;
    }
    default: Out += "null"; return;
  }
}

}  // namespace

bool WriteRowsJson(TFbCursor& Cursor, std::string& Out) {
  Out.clear();
  const auto& Cols = Cursor.Columns();
  std::vector<std::string> Keys;
  Keys.reserve(Cols.size());
  for (size_t Column = 0; Column < Cols.size(); ++Column) {
    std::string K = Column ? "," : "";
    AppendJsonString(K, FbTextToUtf8(Cols[Column].Name));
    K += ':';
    Keys.push_back(std::move(K));
  }
  bool Any = false;
  while (Cursor.Next()) {
    Out += Any ? ",{" : "[{";
    Any = true;
    for (size_t Column = 0; Column < Cols.size(); ++Column) {
      Out += Keys[Column];
      AppendValue(Out, Cursor, Column);
    }
    Out += '}';
  }
  if (Any) Out += ']';
  return Any;
}

// ---------------------------------------------------------------------------------------
// The connection

TKSQLConnection::TKSQLConnection(int64_t PASPipeID, const std::shared_ptr<TOrmServer>& Settings)
    : TKSQLConnection(PASPipeID, Settings, TFbConnectionManager::Instance()) {}

TKSQLConnection::TKSQLConnection(int64_t PASPipeID, const std::shared_ptr<TOrmServer>& Settings,
                                 TFbConnectionManager& Manager)
    : TKPASConnection(PASPipeID), FManager(&Manager) {
  UpdateConnectionDef(Settings.get());
}

TKSQLConnection::~TKSQLConnection() { LogFmt(TLogLevel::Debug, "==== Destroy SQL connection: %", FConnDefName); }

void TKSQLConnection::UpdateConnectionDef(TOrmServer* Settings) {
  std::optional<TSQLPASettings> Row = Settings ? ReadPASettings(*Settings, FPipeID) : std::nullopt;
  if (!Row) throw TKPASConnException(SFormat("Pipe #%s not found", FPipeID));
  FConnDefName = Row->Name;
  TFbConnectionDef D;
  // A definition already there keeps its pool settings.
  if (auto Old = FManager->Find(FConnDefName)) D = *Old;
  D.Name = FConnDefName;
  D.DriverID = "FB";
  D.Server = Row->Address;
  D.Port = PortOfText(Row->Port);
  D.Database = Row->FileName;
  D.UserName = Row->Login;
  D.Password = Row->Password;
  D.Pooled = true;
  FManager->Define(D);
}

bool TKSQLConnection::GetActive() { return FManager->Active(); }

void TKSQLConnection::SetActive(bool Value) { FManager->SetActive(Value); }

namespace {

Json FailureEnvelope(const std::exception& Error) {
  TSQLFailure F = ReadFailureMessage(Error.what());
  return ErrorEnvelope(F.Status, F.Error);
}

// The client library's text on one line.
std::string OneLine(const std::string& Text) {
  std::string R = FbTextToUtf8(Text);
  for (size_t P = 0; (P = R.find("\r\n", P)) != std::string::npos;) R.replace(P, 2, " / ");
  return R;
}

}  // namespace

Json TKSQLConnection::Unreachable(const std::exception& Error) {
  // The caller learns that the database cannot be reached, never where it lives or under
  // which user: the client library's text names files and users. The log keeps it, once
  // per window, so that an outage does not flood it.
  const auto Now = std::chrono::steady_clock::now();
  int64_t Since = 0;
  {
    std::lock_guard<std::mutex> Lock(FUnreachableLock);
    if (FUnreachableLoggedOnce && Now - FUnreachableLogged < std::chrono::milliseconds(UnreachableLogWindowMs)) {
      ++FUnreachableSince;
      return ErrorEnvelope(ProviderUnreachableStatus, MsgProviderUnreachable);
    }
    Since = FUnreachableSince;
    FUnreachableSince = 0;
    FUnreachableLogged = Now;
    FUnreachableLoggedOnce = true;
  }
  const auto Def = FManager->Find(FConnDefName);
  const std::string Where = Def ? FbConnectionString(Def->Server, Def->Port, Def->Database) : std::string();
  const std::string User = Def ? Def->UserName : std::string();
  LogFmt(TLogLevel::Error,
         "==== SQL-соединение \"%\": база данных провайдера % (пользователь %) недоступна: % "
         "(отказов после прошлой такой строки: %)",
         FConnDefName, Where, User, OneLine(Error.what()), Since);
  return ErrorEnvelope(ProviderUnreachableStatus, MsgProviderUnreachable);
}

template <class TWork, class TFail>
Json TKSQLConnection::InSession(bool ReadWrite, TWork&& Work, TFail&& Fail) {
  std::optional<TFbSession> S;
  try {
    S.emplace(*FManager, FConnDefName, ReadWrite ? TFbAccess::ReadWrite : TFbAccess::ReadOnly);
  } catch (const EFbError& E) {
    // The server's own refusals carry its codes; the layer's (an unknown definition, a
    // pool that stays busy) do not.
    if (!E.Codes().empty()) return Unreachable(E);
    return Fail(E);
  } catch (const std::exception& E) {
    return Fail(E);
  }
  try {
    return Work(*S);
  } catch (const std::exception& E) {
    // The session's transaction is rolled back before the failure is answered.
    S.reset();
    return Fail(E);
  }
}

Json TKSQLConnection::RunQuery(const TKSQLStatement& Query, bool ReadWrite) {
  return InSession(
      ReadWrite,
      [&](TFbSession& S) {
        std::string T;
        bool Rows;
        {
          TFbCursor C = S.Open(Query.Text, Query.Params);
          // Every row is read before the commit, which closes the cursor.
          Rows = WriteRowsJson(C, T);
        }
        S.Commit();
        return ResultEnvelope(Rows ? Json(std::move(T)) : Json(""));
      },
      FailureEnvelope);
}

Json TKSQLConnection::GetQuery(const std::string& QueryText) { return RunQuery({QueryText, {}}, false); }

Json TKSQLConnection::PostQuery(const std::string& QueryText, const Json&) { return RunQuery({QueryText, {}}, true); }

Json TKSQLConnection::GetQuery(const TKSQLStatement& Query) { return RunQuery(Query, false); }

Json TKSQLConnection::PostQuery(const TKSQLStatement& Query, const Json&) { return RunQuery(Query, true); }

RawByteString TKSQLConnection::GetFile(const std::string& QueryText, const std::string& FileName) {
  return GetFile(TKSQLStatement{QueryText, {}}, FileName);
}

RawByteString TKSQLConnection::GetFile(const TKSQLStatement& Query, const std::string& FileName) {
  try {
    TFbSession S(*FManager, FConnDefName, TFbAccess::ReadOnly);
    RawByteString Bytes;
    {
      TFbCursor C = S.Open(Query.Text, Query.Params);
      if (!C.Next()) return {};
      int I = C.ColumnIndex(FileName);
      if (I < 0) {
        LogFmt(TLogLevel::Debug, "GetFile: no column % in the result", FileName);
        return {};
      }
      if (C.Columns()[size_t(I)].Type != TFbColumnType::Blob) return {};
      Bytes = C.ReadBlob(size_t(I));
    }
    S.Commit();
    return Bytes;
  } catch (const std::exception& E) {
    LogFmt(TLogLevel::Debug, "GetFile failed: %", FbTextToUtf8(E.what()));
    return {};
  }
}

// ---------------------------------------------------------------------------------------
// Orders

namespace {

// A refusal of the order document: answered with its text as it is.
class EOrderRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value as it is written into a statement or an order text: numbers in decimal (C
// locale), a text unchanged, null as nothing, true and false as 1 and 0.
std::string ValueText(const Json& Value) {
  if (Value.is_string()) return Value.get<std::string>();
  if (Value.is_null()) return {};
  if (Value.is_boolean()) return Value.get<bool>() ? "1" : "0";
  if (Value.is_number_integer() || Value.is_number_unsigned()) return JsonToText(Value);
  if (Value.is_number_float()) {
    double D = Value.get<double>();
    if (!std::isfinite(D)) return {};
    char Buf[400];
    auto R = std::to_chars(Buf, Buf + sizeof Buf, D, std::chars_format::fixed);
    if (R.ec != std::errc()) return JsonToText(Value);
    return std::string(Buf, R.ptr);
  }
  return JsonDump(Value);
}

bool IsNumericText(std::string_view Text) {
  size_t I = 0;
  if (I < Text.size() && (Text[I] == '+' || Text[I] == '-')) ++I;
  size_t Digits = 0;
  while (I < Text.size() && Text[I] >= '0' && Text[I] <= '9') ++I, ++Digits;
  if (Digits == 0) return false;
  if (I < Text.size() && Text[I] == '.') {
    ++I;
    size_t F = 0;
    while (I < Text.size() && Text[I] >= '0' && Text[I] <= '9') ++I, ++F;
    if (F == 0) return false;
  }
  return I == Text.size();
}

// A numeric member of the order: a number, numeric text, or true/false. Anything else
// would change the meaning of the order text, so it is refused, naming the member.
std::string NumberOf(const Json& Value, const std::string& What) {
  if (Value.is_number() || Value.is_boolean()) {
    if (Value.is_number_float() && !std::isfinite(Value.get<double>()))
      throw EOrderRefused(Fmt("Значение % не является числом", What));
    return ValueText(Value);
  }
  if (Value.is_string() && IsNumericText(Value.get_ref<const std::string&>())) return Value.get<std::string>();
  throw EOrderRefused(Fmt("Значение % не является числом", What));
}

double NumberValue(const std::string& Text) {
  double D = 0;
  const char* B = Text.data();
  if (!Text.empty() && *B == '+') ++B;
  std::from_chars(B, Text.data() + Text.size(), D);
  return D;
}

const Json& MemberOf(const Json& Row, const char* Name) {
  const Json* M = JsonFind(Row, Name);
  if (!M) throw std::runtime_error(Fmt("Не найдено поле %", Name));
  return *M;
}

// Every row of a statement, parsed: an array (empty when there is none).
Json ReadRows(TFbSession& Session, const std::string& Sql, const TFbParams& Params = {}) {
  std::string T;
  {
    TFbCursor C = Session.Open(Sql, Params);
    if (!WriteRowsJson(C, T)) return Json::array();
  }
  auto J = JsonParse(T);
  if (!J) throw std::runtime_error("Строки ответа СУБД не прочитаны");
  return std::move(*J);
}

}  // namespace

Json TKSQLConnection::ReadOrders(const std::string& QueryOrder, const std::string& QueryItems,
                                 const std::string& QueryMods, bool FirstOnly) {
  return InSession(
      false,
      [&](TFbSession& S) {
        Json Orders = ReadRows(S, QueryOrder);
        if (Orders.empty()) {
          S.Commit();
          return ResultEnvelope(FirstOnly ? Json::object() : Json::array());
        }
        if (FirstOnly) Orders.erase(Orders.begin() + 1, Orders.end());
        for (Json& Order : Orders) {
          Json Items = ReadRows(S, SFormat(QueryItems, ValueText(MemberOf(Order, "HEADID"))));
          for (Json& Item : Items) {
            std::string Food = ValueText(MemberOf(Item, "FOODID"));
            std::string ItemID = ValueText(MemberOf(Item, "ITEMID"));
            SetMember(Item, "Mods", ReadRows(S, SFormat(QueryMods, Food, ItemID)));
          }
          SetMember(Order, "Items", std::move(Items));
        }
        S.Commit();
        return ResultEnvelope(FirstOnly ? std::move(Orders[0]) : std::move(Orders));
      },
      FailureEnvelope);
}

Json TKSQLConnection::GetOrder(const std::string& QueryOrder, const std::string& QueryItems,
                               const std::string& QueryMods) {
  return ReadOrders(QueryOrder, QueryItems, QueryMods, true);
}

Json TKSQLConnection::GetOrders(const std::string& QueryOrder, const std::string& QueryItems,
                                const std::string& QueryMods) {
  return ReadOrders(QueryOrder, QueryItems, QueryMods, false);
}

namespace {

// The order document: an object, or a text holding one.
Json OrderDocument(const Json& AOrderInfo) {
  Json D;
  if (AOrderInfo.is_string()) {
    auto P = JsonParse(AOrderInfo.get_ref<const std::string&>());
    if (P) D = std::move(*P);
  } else {
    D = AOrderInfo;
  }
  if (!D.is_object()) throw EOrderRefused("Документ Заказа не является JSON-объектом");
  return D;
}

// The header text of the order procedure: the user, then the head's members in their
// fixed order, each a number. A member that must be there and is not refuses the order.
std::string OrderHeaderText(const Json& Order, int32_t UserID) {
  auto Header = [&](const char* Name, const char* Default, const char* Missing) -> std::string {
    const Json* V = JsonFind(Order, Name);
    if (!V) {
      if (Missing) throw EOrderRefused(Missing);
      return Default;
    }
    return NumberOf(*V, Fmt("\"%\" Заказа", Name));
  };
  std::string HeadText = std::to_string(UserID);
  HeadText += "," + Header("HeadId", "", "Не задан HeadId Заказа");
  HeadText += "," + Header("GroupHeadId", "0", nullptr);
  HeadText += "," + Header("TableId", "", "Не задан столик Заказа");
  HeadText += "," + Header("GuestNum", "1", nullptr);
  HeadText += "," + Header("ActiveCourse", "1", nullptr);
  HeadText += "," + Header("PrintGuestOrder", "0", nullptr);
  return HeadText;
}

// One modifier of item N in the items text: its number when above zero, else its title.
std::string OrderModifierText(const Json& Mod, size_t Modifier, size_t Item) {
  if (!Mod.is_object())
    throw EOrderRefused(Fmt("Модификатор % позиции % Заказа не является JSON-объектом", Modifier, Item));
  const Json* Id = JsonFind(Mod, "ID");
  if (!Id) throw EOrderRefused(Fmt("Не задано значение \"ID\" модификатора % позиции % Заказа", Modifier, Item));
  std::string IdText = NumberOf(*Id, Fmt("\"ID\" модификатора % позиции % Заказа", Modifier, Item));
  if (NumberValue(IdText) > 0) return IdText;
  const Json* Title = JsonFind(Mod, "TITLE");
  if (!Title || Title->is_null())
    throw EOrderRefused(Fmt("Не задано значение \"TITLE\" модификатора % позиции % Заказа", Modifier, Item));
  if (Title->is_object() || Title->is_array())
    throw EOrderRefused(Fmt("Значение \"TITLE\" модификатора % позиции % Заказа не является текстом", Modifier, Item));
  std::string T = ValueText(*Title);
  if (T.find_first_of(",;:") != std::string::npos)
    throw EOrderRefused(
        Fmt("Текст модификатора % позиции % Заказа содержит недопустимый символ "
            "(\",\", \";\" или \":\")",
            Modifier, Item));
  return T;
}

// The items part of the items procedure's text (",count,item,item..."; "" without items),
// checked whole before anything is sent: a value that holds a delimiter of the items text
// would silently save another order.
std::string OrderItemsText(const Json* Items) {
  if (!Items) return {};
  if (!Items->is_array()) throw EOrderRefused("Позиции Заказа (\"Items\") не являются массивом");
  std::string ItemsText = "," + std::to_string(Items->size());
  static const char* const Fields[] = {"ID", "ITEMID", "FOODID", "IDMENYU", "AMOUNT", "GUEST", "COURSE", "STATUS"};
  size_t N = 0;
  for (const Json& Item : *Items) {
    ++N;
    if (!Item.is_object()) throw EOrderRefused(Fmt("Позиция % Заказа не является JSON-объектом", N));
    ItemsText += ',';
    for (size_t F = 0; F < std::size(Fields); ++F) {
      const Json* V = JsonFind(Item, Fields[F]);
      if (!V) throw EOrderRefused(Fmt("Не задано значение \"%\" позиции % Заказа", Fields[F], N));
      if (F) ItemsText += ';';
      ItemsText += NumberOf(*V, Fmt("\"%\" позиции % Заказа", Fields[F], N));
    }
    const Json* Mods = JsonFind(Item, "Mods");
    if (!Mods || Mods->is_null()) continue;
    if (!Mods->is_array()) throw EOrderRefused(Fmt("Модификаторы позиции % Заказа не являются массивом", N));
    size_t M = 0;
    for (const Json& Mod : *Mods) {
      ++M;
      ItemsText += M == 1 ? ';' : ':';
      ItemsText += OrderModifierText(Mod, M, N);
    }
  }
  return ItemsText;
}

// Saves the head, then its items, in one transaction of S, and answers the saved head
// with its "Items". HaveItems false: the head is tried (the database may refuse it with
// its own reason), then the order is refused; nothing stays, as S is not committed.
Json SaveOrder(TFbSession& Session, int32_t UserID, const std::string& HeadText, bool HaveItems,
               const std::string& ItemsText) {
  // The texts are bound, not written into the statements: an order of any size and any
  // characters reaches the procedures as it is.
  Json HeadRows = ReadRows(Session, "SELECT * FROM SPU_API_DINOVA_POST_ORDER(null, ?)", {HeadText});
  if (HeadRows.empty()) throw EOrderRefused("Заказ не сохранён: процедура не вернула строку");
  Json O = std::move(HeadRows[0]);
  const Json& HeadID = MemberOf(O, "HEADID");
  if ((HeadID.is_number() && HeadID.get<double>() < 0) || (HeadID.is_string() && IntAtStart(HeadID.get<std::string>()) < 0))
    throw EOrderRefused("Нет доступа к Заказу");
  if (!HaveItems) throw EOrderRefused("Не найдены позиции Заказа");

  std::string Text = std::to_string(UserID) + "," + ValueText(HeadID) + ItemsText;
  const std::string Sql = "SELECT * FROM SPU_API_DINOVA_POST_ORDERITEM(null, ?)";
  LogFmt(TLogLevel::Debug, "7 ===== POSTORDER, SqlText=%", Sql + " <- " + Text);
  Json ItemRows = ReadRows(Session, Sql, {Text});
  Session.Commit();
  SetMember(O, "Items", ItemRows.empty() ? Json() : std::move(ItemRows));
  return O;
}

}  // namespace

namespace {

Json OrderRefused(const std::exception& E) {
  // Nothing of the order stays: the session's transaction is rolled back by now. The
  // database's text is answered; its status number is not passed on.
  if (dynamic_cast<const EFbError*>(&E)) return ErrorEnvelope(400, ReadFailureMessage(E.what()).Error);
  return ErrorEnvelope(400, FbTextToUtf8(E.what()));
}

}  // namespace

Json TKSQLConnection::PostOrder(const Json& AOrderInfo, int32_t UserID) {
  Json D;
  std::string HeadText, ItemsText;
  const Json* Items = nullptr;
  try {
    D = OrderDocument(AOrderInfo);
    HeadText = OrderHeaderText(D, UserID);
    Items = JsonFind(D, "Items");
    ItemsText = OrderItemsText(Items);
  } catch (const std::exception& E) {
    return OrderRefused(E);
  }
  return InSession(
      true,
      [&](TFbSession& S) {
        Json Answer = ResultEnvelope(SaveOrder(S, UserID, HeadText, Items != nullptr, ItemsText));
        LogFmt(TLogLevel::Debug, "8 ===== SQL POSTORDER, Result=%", JsonDump(Answer));
        return Answer;
      },
      OrderRefused);
}

Json TKSQLConnection::GetPrintForm(const std::string& AFRQuery, const std::string& AHeadQuery,
                                   const std::string& ATableQuery, const std::string& AVarsQuery,
                                   const std::string& AFormat, const std::string& APrintedFormType) {
  return ReportDataModule().GetPrintForm(*FManager, FConnDefName, AFRQuery, AHeadQuery, ATableQuery, AVarsQuery, AFormat,
                                         APrintedFormType);
}

Json TKSQLConnection::GetConnectionInfo() {
  std::string Driver = "FB";
  if (auto D = FManager->Find(FConnDefName)) Driver = D->DriverID;
  Json J = Json::object();
  J["Name"] = FConnDefName;
  J["Type"] = EnumCaption(ConnectionTypeName(ctSQLConnection));
  J["Driver"] = Driver;
  return J;
}

TKPASKind SQLConnectionKind() {
  TKPASKind K;
  K.CreateConnection = [](int64_t PipeID, const TKPASContext& Context) {
    return std::make_shared<TKSQLConnection>(PipeID, Context.Settings);
  };
  AddSQLTables(K);
  return K;
}

}  // namespace kweb
