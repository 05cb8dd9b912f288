#include "platform/Firebird.h"

#include <dlfcn.h>
#include <firebird/Interface.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <unordered_map>

namespace kweb {

using namespace Firebird;

// ---------------------------------------------------------------------------------------
// Errors

EFbError::EFbError(const std::string& Message, std::vector<int64_t> Codes)
    : std::runtime_error(Message), FCodes(std::move(Codes)) {}

bool EFbError::HasCode(int64_t Code) const {
  return std::find(FCodes.begin(), FCodes.end(), Code) != FCodes.end();
}

bool EFbError::IsConnectionLost() const {
  static const int64_t Lost[] = {isc_network_error, isc_net_read_err,   isc_net_write_err, isc_lost_db_connection,
                                 isc_att_shutdown,  isc_shutdown,       isc_conn_lost,     isc_net_connect_err,
                                 isc_bad_db_handle, isc_cancelled};
  for (int64_t C : Lost)
    if (HasCode(C)) return true;
  return false;
}

bool EFbError::IsLoginFailure() const { return HasCode(isc_login); }

namespace {

std::vector<int64_t> StatusCodes(const intptr_t* V) {
  std::vector<int64_t> Codes;
  if (!V) return Codes;
  while (*V != isc_arg_end) {
    if (*V == isc_arg_cstring) {
      V += 3;
      continue;
    }
    if (*V == isc_arg_gds) Codes.push_back(int64_t(V[1]));
    V += 2;
  }
  return Codes;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The client library

TFbClient& TFbClient::Get(const std::string& Folder) {
  static std::mutex Lock;
  static TFbClient* Client = nullptr;
  std::lock_guard<std::mutex> G(Lock);
  if (!Client) {
    auto C = std::unique_ptr<TFbClient>(new TFbClient);
    C->Load(Folder);
    // Kept for the life of the process: the library's own exit handlers run after ours.
    Client = C.release();
  }
  return *Client;
}

void TFbClient::Load(const std::string& Folder) {
  std::vector<std::string> Candidates;
  if (!Folder.empty()) {
    std::string Own = (std::filesystem::path(Folder) / "libfbclient.so").string();
    std::error_code Ec;
    if (std::filesystem::exists(Own, Ec)) Candidates.push_back(Own);
  }
  Candidates.push_back("libfbclient.so.2");
  Candidates.push_back("libfbclient.so");
  std::string Errors;
  for (const std::string& Name : Candidates) {
    void* H = ::dlopen(Name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!H) {
      const char* E = ::dlerror();
      Errors += std::string(Errors.empty() ? "" : "; ") + (E ? E : Name);
      continue;
    }
    using TGetMaster = IMaster* (*)();
    auto GetMaster = reinterpret_cast<TGetMaster>(::dlsym(H, "fb_get_master_interface"));
    auto Interpret = reinterpret_cast<TInterpret>(::dlsym(H, "fb_interpret"));
    if (!GetMaster || !Interpret) {
      Errors += std::string(Errors.empty() ? "" : "; ") + Name + ": not a Firebird 3 client library";
      ::dlclose(H);
      continue;
    }
    FHandle = H;
    FMaster = GetMaster();
    FInterpret = Interpret;
    FLibraryPath = Name;
    return;
  }
  throw EFbError("Firebird client library not loaded: " + Errors);
}

std::string TFbClient::Interpret(const intptr_t* Vector) const {
  std::string Text;
  const intptr_t* V = Vector;
  char Buf[4096];
  while (V && *V != isc_arg_end) {
    int N = FInterpret(Buf, sizeof Buf, &V);
    if (N <= 0) break;
    if (!Text.empty()) Text += "\r\n";
    Text.append(Buf, strnlen(Buf, sizeof Buf));
  }
  return Text;
}

// ---------------------------------------------------------------------------------------
// Texts

bool IsValidUtf8(std::string_view S) {
  const auto* P = reinterpret_cast<const unsigned char*>(S.data());
  const auto* E = P + S.size();
  while (P < E) {
    unsigned char C = *P;
    if (C < 0x80) {
      ++P;
      continue;
    }
    int N;
    uint32_t Cp;
    if (C >= 0xC2 && C <= 0xDF) {
      N = 1;
      Cp = C & 0x1F;
    } else if (C >= 0xE0 && C <= 0xEF) {
      N = 2;
      Cp = C & 0x0F;
    } else if (C >= 0xF0 && C <= 0xF4) {
      N = 3;
      Cp = C & 0x07;
    } else {
      return false;
    }
    if (E - P <= N) return false;
    for (int K = 1; K <= N; ++K) {
      if ((P[K] & 0xC0) != 0x80) return false;
      Cp = (Cp << 6) | (P[K] & 0x3F);
    }
    if ((N == 2 && Cp < 0x800) || (N == 3 && Cp < 0x10000) || Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF))
      return false;
    P += N + 1;
  }
  return true;
}

std::string Win1251ToUtf8(std::string_view S) {
  static const uint16_t High[64] = {
      0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  //
      0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  //
      0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
      0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  //
      0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  //
      0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  //
      0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  //
      0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
  };
  std::string Out;
  Out.reserve(S.size() * 2);
  for (unsigned char C : S) {
    uint32_t Cp = C < 0x80 ? C : (C >= 0xC0 ? 0x0410 + (C - 0xC0) : High[C - 0x80]);
    if (Cp < 0x80) {
      Out += char(Cp);
    } else if (Cp < 0x800) {
      Out += char(0xC0 | (Cp >> 6));
      Out += char(0x80 | (Cp & 0x3F));
    } else {
      Out += char(0xE0 | (Cp >> 12));
      Out += char(0x80 | ((Cp >> 6) & 0x3F));
      Out += char(0x80 | (Cp & 0x3F));
    }
  }
  return Out;
}

std::string FbTextToUtf8(std::string_view Bytes) {
  if (IsValidUtf8(Bytes)) return std::string(Bytes);
  return Win1251ToUtf8(Bytes);
}

std::string FbConnectionString(const std::string& Server, int32_t Port, const std::string& Database) {
  std::string S = Server.empty() ? std::string("localhost") : Server;
  if (Port > 0) {
    S += '/';
    S += std::to_string(Port);
  }
  return S + ":" + Database;
}

// ---------------------------------------------------------------------------------------
// Prepared statements

struct TFbPrepared {
  std::string Sql;
  IStatement* Stmt = nullptr;
  IMessageMetadata* In = nullptr;
  IMessageMetadata* Out = nullptr;
  std::vector<TFbColumn> Columns;
  unsigned MessageLength = 0;
  bool HasCursor = true;

  ~TFbPrepared() {
    if (In) In->release();
    if (Out) Out->release();
    if (Stmt) Stmt->release();
  }
};

struct TFbAttachment::TState {
  TFbClient* Client = nullptr;
  IMaster* Master = nullptr;
  IStatus* RawStatus = nullptr;
  CheckStatusWrapper Status{nullptr};
  IAttachment* Att = nullptr;
  // Least recently used last.
  std::list<std::shared_ptr<TFbPrepared>> Lru;
  std::unordered_map<std::string_view, std::list<std::shared_ptr<TFbPrepared>>::iterator> Map;
  std::mutex CancelLock;

  explicit TState(TFbClient& C) : Client(&C), Master(C.Master()), RawStatus(Master->getStatus()), Status(RawStatus) {}
  ~TState() { RawStatus->dispose(); }
};

namespace {

TFbColumnType ColumnType(unsigned SqlType) {
  switch (SqlType & ~1u) {
    case SQL_TEXT: return TFbColumnType::Text;
    case SQL_VARYING: return TFbColumnType::Varying;
    case SQL_SHORT: return TFbColumnType::SmallInt;
    case SQL_LONG: return TFbColumnType::Integer;
    case SQL_INT64: return TFbColumnType::BigInt;
    case SQL_FLOAT: return TFbColumnType::Float;
    case SQL_DOUBLE: return TFbColumnType::Double;
    case SQL_D_FLOAT: return TFbColumnType::Double;
    case SQL_TYPE_DATE: return TFbColumnType::Date;
    case SQL_TYPE_TIME: return TFbColumnType::Time;
    case SQL_TIMESTAMP: return TFbColumnType::Timestamp;
    case SQL_BLOB: return TFbColumnType::Blob;
    case SQL_BOOLEAN: return TFbColumnType::Boolean;
    case SQL_NULL: return TFbColumnType::Null;
    case SQL_ARRAY: return TFbColumnType::Array;
    default: return TFbColumnType::Other;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Attachments

TFbAttachment::TFbAttachment(const TFbAttachParams& P) : F(std::make_unique<TState>(TFbClient::Get(P.ClientFolder))) {
  IUtil* Util = F->Master->getUtilInterface();
  IXpbBuilder* Dpb = Util->getXpbBuilder(&F->Status, IXpbBuilder::DPB, nullptr, 0);
  Check();
  struct TDispose {
    IXpbBuilder* B;
    ~TDispose() { B->dispose(); }
  } DisposeDpb{Dpb};
  Dpb->insertString(&F->Status, isc_dpb_user_name, P.UserName.c_str());
  Dpb->insertString(&F->Status, isc_dpb_password, P.Password.c_str());
  Dpb->insertString(&F->Status, isc_dpb_lc_ctype, P.CharSet.c_str());
  if (P.ConnectTimeoutSec > 0) Dpb->insertInt(&F->Status, isc_dpb_connect_timeout, P.ConnectTimeoutSec);
  Check();
  std::string Cs = FbConnectionString(P.Server, P.Port, P.Database);
  IProvider* Prov = F->Master->getDispatcher();
  F->Att = Prov->attachDatabase(&F->Status, Cs.c_str(), Dpb->getBufferLength(&F->Status), Dpb->getBuffer(&F->Status));
  Prov->release();
  Check();
}

TFbAttachment::~TFbAttachment() {
  F->Map.clear();
  F->Lru.clear();
  if (F->Att) {
    std::lock_guard<std::mutex> G(F->CancelLock);
    if (!FBroken) {
      F->Att->detach(&F->Status);
      if (!(F->Status.getState() & IStatus::STATE_ERRORS)) {
        F->Att = nullptr;  // released by a successful detach
        return;
      }
    }
    F->Att->release();
    F->Att = nullptr;
  }
}

void TFbAttachment::Cancel() {
  std::lock_guard<std::mutex> G(F->CancelLock);
  FBroken = true;
  if (!F->Att) return;
  IStatus* S = F->Master->getStatus();
  {
    CheckStatusWrapper W(S);
    F->Att->cancelOperation(&W, fb_cancel_raise);
  }
  S->dispose();
}

size_t TFbAttachment::CachedStatements() const { return F->Lru.size(); }

void TFbAttachment::Fail() {
  const intptr_t* V = F->Status.getErrors();
  EFbError E(F->Client->Interpret(V), StatusCodes(V));
  if (E.IsConnectionLost()) FBroken = true;
  throw E;
}

void TFbAttachment::Check() {
  if (F->Status.getState() & IStatus::STATE_ERRORS) Fail();
}

std::shared_ptr<TFbPrepared> TFbAttachment::Prepare(ITransaction* Tra, std::string_view Sql) {
  if (auto It = F->Map.find(Sql); It != F->Map.end()) {
    F->Lru.splice(F->Lru.begin(), F->Lru, It->second);
    return *It->second;
  }
  auto P = std::make_shared<TFbPrepared>();
  P->Sql.assign(Sql);
  P->Stmt = F->Att->prepare(&F->Status, Tra, unsigned(P->Sql.size()), P->Sql.c_str(), SQL_DIALECT_V6,
                            IStatement::PREPARE_PREFETCH_METADATA);
  Check();
  P->HasCursor = (P->Stmt->getFlags(&F->Status) & IStatement::FLAG_HAS_CURSOR) != 0;
  P->In = P->Stmt->getInputMetadata(&F->Status);
  Check();
  P->Out = P->Stmt->getOutputMetadata(&F->Status);
  Check();
  unsigned N = P->Out->getCount(&F->Status);
  P->Columns.resize(N);
  for (unsigned I = 0; I < N; ++I) {
    TFbColumn& C = P->Columns[I];
    const char* Alias = P->Out->getAlias(&F->Status, I);
    const char* Field = P->Out->getField(&F->Status, I);
    const char* Rel = P->Out->getRelation(&F->Status, I);
    C.FieldName = Field ? Field : "";
    C.Name = Alias && *Alias ? Alias : C.FieldName;
    C.RelationName = Rel ? Rel : "";
    C.Type = ColumnType(P->Out->getType(&F->Status, I));
    C.SubType = P->Out->getSubType(&F->Status, I);
    C.Scale = P->Out->getScale(&F->Status, I);
    C.Length = P->Out->getLength(&F->Status, I);
    C.CharSet = P->Out->getCharSet(&F->Status, I) & 0xFF;
    C.Offset = P->Out->getOffset(&F->Status, I);
    C.NullOffset = P->Out->getNullOffset(&F->Status, I);
  }
  P->MessageLength = P->Out->getMessageLength(&F->Status);
  Check();
  F->Lru.push_front(P);
  F->Map.emplace(std::string_view(P->Sql), F->Lru.begin());
  while (F->Lru.size() > StatementCacheSize) {
    F->Map.erase(std::string_view(F->Lru.back()->Sql));
    F->Lru.pop_back();  // a cursor still reading it keeps it alive
  }
  return P;
}

void TFbAttachment::Forget(std::string_view Sql) {
  auto It = F->Map.find(Sql);
  if (It == F->Map.end()) return;
  auto L = It->second;
  F->Map.erase(It);
  F->Lru.erase(L);
}

// ---------------------------------------------------------------------------------------
// Transactions

TFbTransaction::TFbTransaction(TFbAttachment& Attachment, TFbAccess Access, int LockTimeoutSec) : FAtt(Attachment) {
  if (FAtt.Broken()) throw EFbError("The database connection is lost");
  unsigned char Tpb[16];
  unsigned N = 0;
  Tpb[N++] = isc_tpb_version3;
  Tpb[N++] = isc_tpb_read_committed;
  Tpb[N++] = isc_tpb_rec_version;
  Tpb[N++] = Access == TFbAccess::ReadOnly ? isc_tpb_read : isc_tpb_write;
  if (LockTimeoutSec > 0) {
    Tpb[N++] = isc_tpb_wait;
    Tpb[N++] = isc_tpb_lock_timeout;
    Tpb[N++] = 4;
    uint32_t V = uint32_t(LockTimeoutSec);
    for (int K = 0; K < 4; ++K) Tpb[N++] = (unsigned char)((V >> (8 * K)) & 0xFF);
  } else {
    Tpb[N++] = isc_tpb_nowait;
  }
  FTra = FAtt.F->Att->startTransaction(&FAtt.F->Status, N, Tpb);
  FAtt.Check();
}

TFbTransaction::~TFbTransaction() {
  if (FOpen) FOpen->Release();
  if (!FTra) return;
  FTra->rollback(&FAtt.F->Status);
  if (FAtt.F->Status.getState() & IStatus::STATE_ERRORS) {
    FTra->release();
    // A rollback that fails leaves the attachment in doubt.
    FAtt.MarkBroken();
  }
  FTra = nullptr;
}

// The input message of one execution: its layout, made from the statement's parameters
// with the types of the values bound, and the values.
struct TFbInput {
  IMessageMetadata* Meta = nullptr;
  std::vector<uint64_t> Buffer;  // 8-byte aligned
  TFbInput() = default;
  TFbInput(const TFbInput&) = delete;
  TFbInput& operator=(const TFbInput&) = delete;
  ~TFbInput() {
    if (Meta) Meta->release();
  }
  unsigned char* At(unsigned Offset) { return reinterpret_cast<unsigned char*>(Buffer.data()) + Offset; }
};

namespace {

// Texts longer than this go to a text parameter only as a blob.
constexpr size_t MaxVaryingBytes = 32765;

}  // namespace

TFbCursor TFbTransaction::Open(std::string_view Sql) { return Open(Sql, {}); }

TFbCursor TFbTransaction::Open(std::string_view Sql, const TFbParams& Params) {
  if (!FTra) throw EFbError("The transaction is not active");
  if (FOpen) FOpen->Close();
  std::shared_ptr<TFbPrepared> P = FAtt.Prepare(FTra, Sql);
  auto& St = FAtt.F->Status;
  const unsigned Count = P->In->getCount(&St);
  FAtt.Check();
  if (Count != Params.size())
    throw EFbError("The statement has " + std::to_string(Count) + " parameters, " + std::to_string(Params.size()) +
                   " values were given");
  TFbInput In;
  if (Count > 0) {
    IMetadataBuilder* B = P->In->getBuilder(&St);
    FAtt.Check();
    struct TReleaseBuilder {
      IMetadataBuilder* B;
      ~TReleaseBuilder() { B->release(); }
    } ReleaseBuilder{B};
    for (unsigned I = 0; I < Count; ++I) {
      const unsigned Declared = P->In->getType(&St, I) & ~1u;
      if (const auto* Text = std::get_if<std::string>(&Params[I])) {
        if (Declared == SQL_BLOB) {
          B->setType(&St, I, SQL_BLOB | 1);
        } else {
          if (Text->size() > MaxVaryingBytes)
            throw EFbError("A text of " + std::to_string(Text->size()) + " bytes does not fit parameter " +
                           std::to_string(I + 1) + " of the statement");
          B->setType(&St, I, SQL_VARYING | 1);
          B->setLength(&St, I, unsigned(std::max<size_t>(Text->size(), 1)));
          B->setCharSet(&St, I, FbCharSetUtf8);
        }
      } else if (std::holds_alternative<int64_t>(Params[I])) {
        B->setType(&St, I, SQL_INT64 | 1);
        B->setLength(&St, I, sizeof(int64_t));
        B->setScale(&St, I, 0);
      } else {
        B->setType(&St, I, Declared | 1);
      }
      FAtt.Check();
    }
    In.Meta = B->getMetadata(&St);
    FAtt.Check();
    const unsigned Length = In.Meta->getMessageLength(&St);
    FAtt.Check();
    In.Buffer.assign(Length / 8 + 2, 0);
    for (unsigned I = 0; I < Count; ++I) {
      const unsigned Offset = In.Meta->getOffset(&St, I);
      const unsigned NullOffset = In.Meta->getNullOffset(&St, I);
      FAtt.Check();
      const int16_t Null = std::holds_alternative<std::monostate>(Params[I]) ? -1 : 0;
      std::memcpy(In.At(NullOffset), &Null, sizeof Null);
      if (const auto* V = std::get_if<int64_t>(&Params[I])) {
        std::memcpy(In.At(Offset), V, sizeof *V);
      } else if (const auto* Text = std::get_if<std::string>(&Params[I])) {
        if ((P->In->getType(&St, I) & ~1u) == SQL_BLOB) {
          ISC_QUAD Id{};
          IBlob* Blob = FAtt.F->Att->createBlob(&St, FTra, &Id, 0, nullptr);
          FAtt.Check();
          for (size_t Done = 0; Done < Text->size();) {
            const unsigned Part = unsigned(std::min<size_t>(Text->size() - Done, 32768));
            Blob->putSegment(&St, Part, Text->data() + Done);
            if (St.getState() & IStatus::STATE_ERRORS) {
              Blob->release();
              FAtt.Fail();
            }
            Done += Part;
          }
          Blob->close(&St);
          if (St.getState() & IStatus::STATE_ERRORS) {
            Blob->release();
            FAtt.Fail();
          }
          std::memcpy(In.At(Offset), &Id, sizeof Id);
        } else {
          const uint16_t Len = uint16_t(Text->size());
          std::memcpy(In.At(Offset), &Len, sizeof Len);
          if (Len) std::memcpy(In.At(Offset + 2), Text->data(), Len);
        }
      }
    }
  }
  try {
    TFbCursor C(*this, std::move(P), Count > 0 ? &In : nullptr);
    return C;
  } catch (const EFbError& E) {
    // A statement the server no longer runs as prepared (changed metadata) is prepared
    // anew next time; a procedure's own refusal says nothing about the statement.
    if (!E.HasCode(isc_except)) FAtt.Forget(Sql);
    throw;
  }
}

void TFbTransaction::Commit() {
  if (!FTra) throw EFbError("The transaction is not active");
  if (FOpen) FOpen->Close();
  FTra->commit(&FAtt.F->Status);
  FAtt.Check();
  FTra = nullptr;  // released by a successful commit
}

void TFbTransaction::Rollback() {
  if (FOpen) FOpen->Release();
  if (!FTra) return;
  FTra->rollback(&FAtt.F->Status);
  if (FAtt.F->Status.getState() & IStatus::STATE_ERRORS) {
    FTra->release();
    FTra = nullptr;
    FAtt.MarkBroken();
    FAtt.Fail();
  }
  FTra = nullptr;
}

// ---------------------------------------------------------------------------------------
// Cursors

TFbCursor::TFbCursor(TFbTransaction& Tra, std::shared_ptr<TFbPrepared> Prepared, const TFbInput* Input)
    : FTra(&Tra), FPrepared(std::move(Prepared)) {
  FBuffer.assign((FPrepared->MessageLength + 7) / 8 + 1, 0);
  TFbAttachment& A = FTra->FAtt;
  IMessageMetadata* Out = FPrepared->Columns.empty() ? nullptr : FPrepared->Out;
  IMessageMetadata* InMeta = Input ? Input->Meta : nullptr;
  void* InData = Input ? const_cast<uint64_t*>(Input->Buffer.data()) : nullptr;
  if (FPrepared->HasCursor) {
    FRs = FPrepared->Stmt->openCursor(&A.F->Status, FTra->FTra, InMeta, InData, Out, 0);
    A.Check();
  } else {
    FPrepared->Stmt->execute(&A.F->Status, FTra->FTra, InMeta, InData, Out, Out ? FBuffer.data() : nullptr);
    A.Check();
    FSingleton = Out != nullptr;
    FSingletonRead = !FSingleton;
  }
  FTra->FOpen = this;
}

TFbCursor::TFbCursor(TFbCursor&& O) noexcept
    : FTra(O.FTra),
      FPrepared(std::move(O.FPrepared)),
      FRs(O.FRs),
      FBuffer(std::move(O.FBuffer)),
      FSingleton(O.FSingleton),
      FSingletonRead(O.FSingletonRead),
      FHasRow(O.FHasRow) {
  O.FRs = nullptr;
  if (FTra && FTra->FOpen == &O) FTra->FOpen = this;
  O.FTra = nullptr;
}

TFbCursor::~TFbCursor() { Release(); }

// Closes without raising (destructors, rollbacks).
void TFbCursor::Release() {
  if (FRs) {
    FRs->close(&FTra->FAtt.F->Status);
    if (FTra->FAtt.F->Status.getState() & IStatus::STATE_ERRORS) FRs->release();
    FRs = nullptr;
  }
  FHasRow = false;
  if (FTra && FTra->FOpen == this) FTra->FOpen = nullptr;
}

void TFbCursor::Close() {
  if (FRs) {
    IResultSet* Rs = FRs;
    FRs = nullptr;
    FHasRow = false;
    if (FTra->FOpen == this) FTra->FOpen = nullptr;
    Rs->close(&FTra->FAtt.F->Status);
    if (FTra->FAtt.F->Status.getState() & IStatus::STATE_ERRORS) {
      Rs->release();
      FTra->FAtt.Fail();
    }
    return;
  }
  Release();
}

const std::vector<TFbColumn>& TFbCursor::Columns() const { return FPrepared->Columns; }

int TFbCursor::ColumnIndex(std::string_view Name) const {
  const auto& Cols = FPrepared->Columns;
  for (size_t I = 0; I < Cols.size(); ++I) {
    const std::string& N = Cols[I].Name;
    if (N.size() == Name.size() &&
        std::equal(N.begin(), N.end(), Name.begin(), [](char A, char B) {
          auto L = [](char C) { return (C >= 'A' && C <= 'Z') ? char(C - 'A' + 'a') : C; };
          return L(A) == L(B);
        }))
      return int(I);
  }
  return -1;
}

bool TFbCursor::Next() {
  FHasRow = false;
  if (FSingleton) {
    if (FSingletonRead) return false;
    FSingletonRead = true;
    FHasRow = true;
    return true;
  }
  if (!FRs) return false;
  TFbAttachment& A = FTra->FAtt;
  int R = FRs->fetchNext(&A.F->Status, FBuffer.data());
  if (R == IStatus::RESULT_OK) {
    FHasRow = true;
    return true;
  }
  if (R == IStatus::RESULT_NO_DATA) {
    Close();
    return false;
  }
  A.Fail();
}

const unsigned char* TFbCursor::Cell(size_t I) const {
  if (!FHasRow) throw EFbError("No current row");
  if (I >= FPrepared->Columns.size()) throw EFbError("Column index out of range");
  return reinterpret_cast<const unsigned char*>(FBuffer.data()) + FPrepared->Columns[I].Offset;
}

bool TFbCursor::IsNull(size_t I) const {
  Cell(I);
  const auto* B = reinterpret_cast<const unsigned char*>(FBuffer.data());
  int16_t N;
  std::memcpy(&N, B + FPrepared->Columns[I].NullOffset, sizeof N);
  return N != 0;
}

int64_t TFbCursor::AsInt64(size_t I) const {
  const unsigned char* P = Cell(I);
  switch (FPrepared->Columns[I].Type) {
    case TFbColumnType::SmallInt: {
      int16_t V;
      std::memcpy(&V, P, sizeof V);
      return V;
    }
    case TFbColumnType::Integer: {
      int32_t V;
      std::memcpy(&V, P, sizeof V);
      return V;
    }
    case TFbColumnType::BigInt: {
      int64_t V;
      std::memcpy(&V, P, sizeof V);
      return V;
    }
    default: throw EFbError("Column " + FPrepared->Columns[I].Name + " is not an integer");
  }
}

double TFbCursor::AsDouble(size_t I) const {
  const unsigned char* P = Cell(I);
  const TFbColumn& C = FPrepared->Columns[I];
  switch (C.Type) {
    case TFbColumnType::Float: {
      float V;
      std::memcpy(&V, P, sizeof V);
      return V;
    }
    case TFbColumnType::Double: {
      double V;
      std::memcpy(&V, P, sizeof V);
      return V;
    }
    case TFbColumnType::SmallInt:
    case TFbColumnType::Integer:
    case TFbColumnType::BigInt: {
      double V = double(AsInt64(I));
      for (int K = 0; K < -C.Scale; ++K) V /= 10;
      return V;
    }
    default: throw EFbError("Column " + C.Name + " is not a number");
  }
}

bool TFbCursor::AsBoolean(size_t I) const {
  const unsigned char* P = Cell(I);
  if (FPrepared->Columns[I].Type != TFbColumnType::Boolean)
    throw EFbError("Column " + FPrepared->Columns[I].Name + " is not a boolean");
  return *P != 0;
}

std::string_view TFbCursor::RawText(size_t I) const {
  const unsigned char* P = Cell(I);
  const TFbColumn& C = FPrepared->Columns[I];
  if (C.Type == TFbColumnType::Text) return std::string_view(reinterpret_cast<const char*>(P), C.Length);
  if (C.Type == TFbColumnType::Varying) {
    uint16_t L;
    std::memcpy(&L, P, sizeof L);
    return std::string_view(reinterpret_cast<const char*>(P + 2), std::min<unsigned>(L, C.Length));
  }
  throw EFbError("Column " + C.Name + " is not a text");
}

std::string TFbCursor::AsString(size_t I) const {
  std::string_view T = RawText(I);
  if (FPrepared->Columns[I].Type == TFbColumnType::Text) {
    while (!T.empty() && T.back() == ' ') T.remove_suffix(1);
  }
  return FbTextToUtf8(T);
}

TFbDate TFbCursor::AsDate(size_t I) const {
  const unsigned char* P = Cell(I);
  const TFbColumn& C = FPrepared->Columns[I];
  ISC_DATE D;
  if (C.Type == TFbColumnType::Date) {
    std::memcpy(&D, P, sizeof D);
  } else if (C.Type == TFbColumnType::Timestamp) {
    std::memcpy(&D, P, sizeof D);
  } else {
    throw EFbError("Column " + C.Name + " is not a date");
  }
  unsigned Y, M, Dd;
  FTra->FAtt.F->Master->getUtilInterface()->decodeDate(D, &Y, &M, &Dd);
  return TFbDate{int(Y), int(M), int(Dd)};
}

TFbTime TFbCursor::AsTime(size_t I) const {
  const unsigned char* P = Cell(I);
  const TFbColumn& C = FPrepared->Columns[I];
  ISC_TIME T;
  if (C.Type == TFbColumnType::Time) {
    std::memcpy(&T, P, sizeof T);
  } else if (C.Type == TFbColumnType::Timestamp) {
    std::memcpy(&T, P + sizeof(ISC_DATE), sizeof T);
  } else {
    throw EFbError("Column " + C.Name + " is not a time");
  }
  unsigned H, M, S, Fr;
  FTra->FAtt.F->Master->getUtilInterface()->decodeTime(T, &H, &M, &S, &Fr);
  return TFbTime{int(H), int(M), int(S), int(Fr)};
}

TFbTimestamp TFbCursor::AsTimestamp(size_t I) const {
  const unsigned char* P = Cell(I);
  const TFbColumn& C = FPrepared->Columns[I];
  if (C.Type != TFbColumnType::Timestamp) throw EFbError("Column " + C.Name + " is not a timestamp");
  TFbTimestamp R;
  ISC_TIMESTAMP Ts;
  std::memcpy(&Ts, P, sizeof Ts);
  R.RawDate = Ts.timestamp_date;
  R.RawTime = Ts.timestamp_time;
  R.Date = AsDate(I);
  R.Time = AsTime(I);
  return R;
}

std::string TFbCursor::ReadBlob(size_t I) {
  const unsigned char* P = Cell(I);
  const TFbColumn& C = FPrepared->Columns[I];
  if (C.Type != TFbColumnType::Blob) throw EFbError("Column " + C.Name + " is not a blob");
  if (IsNull(I)) return {};
  ISC_QUAD Id;
  std::memcpy(&Id, P, sizeof Id);
  TFbAttachment& A = FTra->FAtt;
  // The blob handle on every path: a close that succeeds frees it, anything else
  // releases it.
  struct TReleaseBlob {
    void operator()(IBlob* B) const { B->release(); }
  };
  std::unique_ptr<IBlob, TReleaseBlob> B(A.F->Att->openBlob(&A.F->Status, FTra->FTra, &Id, 0, nullptr));
  A.Check();
  std::string Data;
  char Buf[65535];
  for (;;) {
    unsigned Len = 0;
    int R = B->getSegment(&A.F->Status, sizeof Buf, Buf, &Len);
    if (R == IStatus::RESULT_OK || R == IStatus::RESULT_SEGMENT) {
      Data.append(Buf, Len);
      continue;
    }
    if (R == IStatus::RESULT_NO_DATA) break;
    B.reset();
    A.Fail();
  }
  B->close(&A.F->Status);
  if (A.F->Status.getState() & IStatus::STATE_ERRORS) {
    B.reset();
    A.Fail();
  }
  (void)B.release();  // freed by the close
  return Data;
}

}  // namespace kweb
