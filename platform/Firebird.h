#pragma once
// A thin layer over the Firebird 3 client library's object API: attachments over TCP
// (lc_ctype UTF8), read-committed transactions, statements prepared once per attachment,
// cursors over their rows with the column metadata, and blobs. The pooled side (connection
// definitions, their file and the pools) is platform/FirebirdPool.h.
//
// The client library is loaded at run time, once per process: "libfbclient.so" from the
// folder given to the first load when it is there, else the system's. None of the client
// library's headers leak out of this header.
//
// Errors are EFbError: the status vector's lines joined with CR LF, as fb_interpret gives
// them, so a procedure's own "code;text" stands on the third line.
//
// Threads: an attachment and everything made on it are used by one thread at a time; only
// TFbAttachment::Cancel may be called from another.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Firebird {
class IMaster;
class IAttachment;
class ITransaction;
class IStatement;
class IResultSet;
class IMessageMetadata;
}  // namespace Firebird

namespace kweb {

class EFbError : public std::runtime_error {
 public:
  // Codes: the gds codes of the status vector, first one first (empty for the layer's own
  // failures).
  explicit EFbError(const std::string& Message, std::vector<int64_t> Codes = {});
  const std::vector<int64_t>& Codes() const { return FCodes; }
  bool HasCode(int64_t Code) const;
  // The attachment is gone (network failure, server shut down, cancelled for good).
  bool IsConnectionLost() const;
  // The server refused the user name or password.
  bool IsLoginFailure() const;

 private:
  std::vector<int64_t> FCodes;
};

// The loaded client library.
class TFbClient {
 public:
  // The process's client; the first call loads the library, looking first for
  // Folder/libfbclient.so (when Folder is not empty), then for the system's. Raises
  // EFbError when no library can be loaded.
  static TFbClient& Get(const std::string& Folder = {});
  const std::string& LibraryPath() const { return FLibraryPath; }
  Firebird::IMaster* Master() const { return FMaster; }
  // The status vector's lines joined with CR LF.
  std::string Interpret(const intptr_t* Vector) const;

 private:
  TFbClient() = default;
  void Load(const std::string& Folder);
  std::string FLibraryPath;
  void* FHandle = nullptr;
  Firebird::IMaster* FMaster = nullptr;
  using TInterpret = int (*)(char*, unsigned, const intptr_t**);  // ISC_LONG is int here
  TInterpret FInterpret = nullptr;
};

// Texts that come from columns declared CHARACTER SET NONE are raw bytes: valid UTF-8
// stays as it is, anything else is read as WIN1251 (the accounting system's code page).
std::string FbTextToUtf8(std::string_view Bytes);
bool IsValidUtf8(std::string_view Bytes);
std::string Win1251ToUtf8(std::string_view Bytes);

// "host/port:database" (the port left out when 0); an empty host is "localhost", so an
// attachment always goes over TCP and never opens a file in this process.
std::string FbConnectionString(const std::string& Server, int32_t Port, const std::string& Database);

struct TFbAttachParams {
  std::string Server;
  int32_t Port = 0;
  std::string Database;
  std::string UserName;
  std::string Password;
  std::string CharSet = "UTF8";
  int ConnectTimeoutSec = 10;  // bound of the network connect
  std::string ClientFolder;    // where to look for the client library first
};

enum class TFbColumnType {
  Text,       // CHAR
  Varying,    // VARCHAR
  SmallInt,
  Integer,
  BigInt,
  Float,
  Double,
  Date,
  Time,
  Timestamp,
  Blob,
  Boolean,
  Null,       // a bare NULL in the select list
  Array,
  Other,      // kinds this client does not read
};

// Character sets of Firebird that the layer looks at.
inline constexpr uint32_t FbCharSetNone = 0;
inline constexpr uint32_t FbCharSetOctets = 1;
inline constexpr uint32_t FbCharSetUtf8 = 4;

struct TFbColumn {
  std::string Name;          // as the server reports it: the alias (upper case when unquoted)
  std::string FieldName;
  std::string RelationName;
  TFbColumnType Type = TFbColumnType::Other;
  int32_t SubType = 0;       // blobs: 1 text, 0 binary
  int32_t Scale = 0;         // NUMERIC/DECIMAL: negative
  uint32_t Length = 0;       // bytes in the message
  uint32_t CharSet = 0;      // texts and text blobs
  uint32_t Offset = 0;
  uint32_t NullOffset = 0;

  bool IsTextBlob() const { return Type == TFbColumnType::Blob && SubType == 1; }
  bool IsBinaryBlob() const { return Type == TFbColumnType::Blob && SubType != 1; }
  bool IsExactNumeric() const {
    return Scale < 0 && (Type == TFbColumnType::SmallInt || Type == TFbColumnType::Integer || Type == TFbColumnType::BigInt);
  }
};

struct TFbDate {
  int Year = 0, Month = 0, Day = 0;
};
struct TFbTime {
  int Hour = 0, Minute = 0, Second = 0;
  int Fraction = 0;  // ten-thousandths of a second
};
struct TFbTimestamp {
  TFbDate Date;
  TFbTime Time;
  int32_t RawDate = 0;   // days since 1858-11-17
  uint32_t RawTime = 0;  // ten-thousandths of a second since midnight
};

// A value bound to one "?" of a statement, in order: null, an integer or a UTF-8 text.
// The server converts it to the parameter's own type; a text bound to a blob parameter
// goes as a blob, so its length is not bounded by a string's.
using TFbParam = std::variant<std::monostate, int64_t, std::string>;
using TFbParams = std::vector<TFbParam>;

class TFbTransaction;
class TFbCursor;
struct TFbPrepared;
struct TFbInput;

class TFbAttachment {
 public:
  // Attaches; raises EFbError.
  explicit TFbAttachment(const TFbAttachParams& Params);
  // Releases the cached statements, then detaches (a failure to detach is ignored).
  ~TFbAttachment();
  TFbAttachment(const TFbAttachment&) = delete;
  TFbAttachment& operator=(const TFbAttachment&) = delete;

  // Set when an operation found the attachment lost, or after Cancel: such an attachment
  // is not to be used again.
  bool Broken() const { return FBroken; }
  void MarkBroken() { FBroken = true; }
  // Cancels the operation running on the attachment (from another thread) and marks it
  // broken.
  void Cancel();

  // Statements stay prepared for reuse; the least recently used one is dropped when more
  // than this many are kept.
  static constexpr size_t StatementCacheSize = 64;
  size_t CachedStatements() const;

 private:
  friend class TFbTransaction;
  friend class TFbCursor;
  struct TState;
  std::shared_ptr<TFbPrepared> Prepare(Firebird::ITransaction* Tra, std::string_view Sql);
  void Forget(std::string_view Sql);
  [[noreturn]] void Fail();
  void Check();
  std::unique_ptr<TState> F;
  bool FBroken = false;
};

enum class TFbAccess { ReadOnly, ReadWrite };

// A read-committed transaction (record versions, lock waits bounded by LockTimeoutSec).
// Rolled back by the destructor unless committed.
class TFbTransaction {
 public:
  TFbTransaction(TFbAttachment& Attachment, TFbAccess Access, int LockTimeoutSec = 10);
  ~TFbTransaction();
  TFbTransaction(const TFbTransaction&) = delete;
  TFbTransaction& operator=(const TFbTransaction&) = delete;

  // Prepares (or takes from the attachment's cache) and runs Sql. A statement with a
  // cursor is read through it; any other statement runs now and its output row, if it
  // has outputs, is the cursor's one row. One cursor at a time per transaction: opening
  // another closes the previous one.
  TFbCursor Open(std::string_view Sql);
  // The same with values bound to the statement's "?" places, one each, in order; their
  // text never becomes statement text.
  TFbCursor Open(std::string_view Sql, const TFbParams& Params);
  void Commit();
  void Rollback();
  bool Active() const { return FTra != nullptr; }
  TFbAttachment& Attachment() { return FAtt; }

 private:
  friend class TFbCursor;
  TFbAttachment& FAtt;
  Firebird::ITransaction* FTra = nullptr;
  TFbCursor* FOpen = nullptr;
};

// The rows of one statement, read forward. Values are read from the current row.
class TFbCursor {
 public:
  TFbCursor(TFbCursor&& Other) noexcept;
  TFbCursor& operator=(TFbCursor&&) = delete;
  ~TFbCursor();

  const std::vector<TFbColumn>& Columns() const;
  // Index of the column named Name (ASCII case ignored); -1 when there is none.
  int ColumnIndex(std::string_view Name) const;

  // Moves to the next row; false when there is none (the cursor is then closed).
  bool Next();
  void Close();

  bool IsNull(size_t I) const;
  // SMALLINT, INTEGER, BIGINT as stored (NUMERIC/DECIMAL unscaled: see Scale).
  int64_t AsInt64(size_t I) const;
  double AsDouble(size_t I) const;  // DOUBLE PRECISION, FLOAT
  bool AsBoolean(size_t I) const;
  // CHAR (with its padding) or VARCHAR bytes as received.
  std::string_view RawText(size_t I) const;
  // A text column as UTF-8: CHAR without its trailing blanks, raw bytes read by
  // FbTextToUtf8.
  std::string AsString(size_t I) const;
  TFbDate AsDate(size_t I) const;
  TFbTime AsTime(size_t I) const;
  TFbTimestamp AsTimestamp(size_t I) const;
  // The whole blob of column I (empty for NULL).
  std::string ReadBlob(size_t I);

 private:
  friend class TFbTransaction;
  TFbCursor(TFbTransaction& Tra, std::shared_ptr<TFbPrepared> Prepared, const TFbInput* Input = nullptr);
  const unsigned char* Cell(size_t I) const;
  void Release();
  TFbTransaction* FTra;
  std::shared_ptr<TFbPrepared> FPrepared;
  Firebird::IResultSet* FRs = nullptr;
  std::vector<uint64_t> FBuffer;  // the output message, 8-byte aligned
  bool FSingleton = false;        // a statement without cursor: its one output row
  bool FSingletonRead = false;
  bool FHasRow = false;
};

}  // namespace kweb
