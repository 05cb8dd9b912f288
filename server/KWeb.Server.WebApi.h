#pragma once
// The Web API server of one Web channel: the published methods of the JSON Web API
// and the steps every method shares. Its static files (TKWebStaticFiles) and the
// session users of its log-ins (TKWebSessionUsers) have classes of their own.
//
// Adding a data method's body: each published method is a member below, registered in
// the constructor; the shared steps are the helpers of the "Request road" section
// (BeginRequest, TKWebAnswer, Answer, contract lookup with its 403). A method's
// sub-methods are the rows of its contract's operation table (model/KWeb.PAS.Ops.h),
// looked up by their Web names; the few whose Web meaning differs have a function each.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/KWeb.Model.Pipe.h"
#include "model/KWeb.Model.WebApi.h"
#include "model/KWeb.PAS.Intf.h"
#include "pas/KWeb.PAS.Classes.h"
#include "pas/KWeb.PAS.h"
#include "platform/Json.h"
#include "platform/Rest.h"
#include "platform/Time.h"
#include "server/KWeb.Server.SessionUsers.h"
#include "server/KWeb.Server.StaticFiles.h"

namespace kweb {

// What tests and tools may change in a Web API server; the defaults are the program's.
// The context part is what the facade is built with: the settings database holding the
// pipe's rows (none: the pipe has no rows), the history file (none: no location cache
// for the suggestions), both opened by the program block, and the pipe kind's call
// time-outs.
struct TKWebApiServerOptions : TKPASContext {
  // Folder holding "www" (and, for the channel, "ssl"); empty: beside the executable.
  std::string Folder;
  // Builds the facade from the channel's provider settings row; empty: TPASFactory.
  std::function<std::shared_ptr<IPAS>(const TSQLPASettings& Row)> CreatePAS;
};

// "DD.MM.YYYY HH:MM:SS" of a time-log value, as stored (no time-zone change).
std::string TimeLogToRu(TTimeLog Time);

// Equality of two secrets (passwords, supervisor names) whose time does not depend on
// where they differ.
bool SameSecret(std::string_view Given, std::string_view Expected);

class TKWebApiServer : public TRestServer {
 public:
  // Reads the pipe's settings rows and builds the facade (raises what the facade's
  // connection raises); a pipe without provider settings row serves without a facade.
  TKWebApiServer(int64_t PipeID, const TRestModel& ServerModel, const TKWebApiServerOptions& Options = {});
  ~TKWebApiServer() override;

  // Published methods, in their declaration order.
  void Dinova(TRestContext& Ctxt);
  void Products(TRestContext& Ctxt);
  void Clients(TRestContext& Ctxt);
  void Contacts(TRestContext& Ctxt);
  void Suggestions(TRestContext& Ctxt);
  void Providers(TRestContext& Ctxt);
  void Security(TRestContext& Ctxt);
  void Status(TRestContext& Ctxt);
  void Html(TRestContext& Ctxt);

  // The session record of a session user row; records the request time in the row
  // (skipped when another request is updating it). Empty record for an unknown ID.
  TKUserSessionInfo GetUserSessionInfo(int64_t SessionUserID);

  int64_t PipeID() const { return FPipeID; }
  const std::string& PipeName() const { return FPipeName; }
  const std::string& SupervisorName() const { return FSupervisorName; }
  const std::string& SupervisorPassword() const { return FSupervisorPassword; }
  TTimeLog DateOnline() const { return FDateOnline; }
  // Folder "www" with a trailing "/".
  const std::string& WwwFolder() const { return FStaticFiles.WwwFolder(); }

  // The channel's provider facade; nullptr when the pipe has no provider settings row.
  const std::shared_ptr<IPAS>& PASClient() const { return FPASClient; }

  // ------------------------------------------------------------ Request road
  // Steps shared by the methods (URL-decoded path split into sub-method and rest,
  // caller address, session record, segments, paging).
  struct TKWebRequest {
    std::string SubMethod;              // before the first "/" of the decoded path
    std::string Rest;                   // after it ("" when none)
    std::string RemoteIP;               // "localhost" or the caller's address
    std::vector<std::string> Segments;  // the rest split at every "/"
    TKUserSessionInfo SessionInfo;      // empty (UserID 0) without a session
  };
  // Path split, caller address, session record and segments; the method writes its own
  // log line afterwards.
  // WithSession false leaves SessionInfo empty (no LastQuery update).
  TKWebRequest BeginRequest(TRestContext& Ctxt, bool WithSession = true);

  static void SplitMethodPath(const std::string& Decoded, std::string& SubMethod, std::string& Rest);
  // "a//b/" gives "a", "", "b"; "" gives none.
  static std::vector<std::string> SplitSegments(const std::string& Rest);
  // "localhost" unless the socket's address is there and not 127.0.0.1.
  static std::string CallerAddress(const TRestContext& Ctxt);
  // FROM below 1 gives 1; LIMIT below 1 gives 10 (integers at the start of the text).
  static int32_t PagingFrom(const TRestContext& Ctxt);
  static int32_t PagingLimit(const TRestContext& Ctxt);
  // Integer at the start of an input (0 when none), clamped to 32 bits.
  static int32_t InputInt32(const TRestContext& Ctxt, std::string_view Name);
  // Whether FORMAT (case ignored) is "text" / "file".
  static bool FormatIs(const TRestContext& Ctxt, std::string_view Format);
  // A number from a path segment: the whole segment (blanks before it and one sign
  // allowed); nullopt when anything else is there.
  static std::optional<int64_t> SegmentNumber(std::string_view Segment);
  // The URI less its session signature, for a log line: the values of query parameters
  // that carry secrets (passwords, tokens) are masked.
  static std::string UriForLog(const TRestContext& Ctxt);

  // The answer state of a method and the reading of an envelope.
  struct TKWebAnswer {
    int64_t Code = 405;
    std::string Message = MsgMethodNotSupported;
    std::optional<Json> Result;
    // An object gives its code (by the envelope's one rule), "Error" text (when present)
    // and "Result" (when present); anything else changes nothing.
    void ReadEnvelope(const Json& Answer);
  };
  // A code other than 200 gives the error answer; otherwise the text answer
  // when FORMAT is "text", else the result answer.
  static void Answer(TRestContext& Ctxt, const TKWebAnswer& WebAnswer);
  // The text answer: a string's characters (raw bytes as they are), other JSON as its
  // text, null for none.
  static void AnswerText(TRestContext& Ctxt, const Json* Result);
  // The file answer of the restaurant front: the result's bytes, 204 when there are
  // none, else 200 with the type PrintedFormat names (sniffed when it is empty). Logs
  // the header line and the byte count.
  static void AnswerFile(TRestContext& Ctxt, const Json* Result, const std::string& PrintedFormat,
                         const std::string& RemoteIP, const std::string& SubMethod);
  // The content type of a file answer by PrintedFormat (case ignored); empty
  // PrintedFormat: recognised from the bytes, "application/octet-stream" when unknown.
  static std::string FileContentType(const std::string& PrintedFormat, std::string_view Bytes);
  // The channel has no such contract (no facade, or a kind without it): 403.
  static void AnswerNoProvider(TRestContext& Ctxt);

  // The contract of the facade, or nullptr after answering 403 (never dereferences a
  // missing facade or contract).
  template <class I>
  std::shared_ptr<I> Contract(TRestContext& Ctxt, std::shared_ptr<I> (IPAS::*Getter)()) {
    std::shared_ptr<I> C = FPASClient ? ((*FPASClient).*Getter)() : nullptr;
    if (!C) AnswerNoProvider(Ctxt);
    return C;
  }

  // ------------------------------------------------------------ Session users
  // The in-memory user table, one row per live session, guarded by SessionLock().
  TKWebSessionUsers& Users() { return FUsers; }
  size_t UserCount() { return FUsers.Count(); }

  // The password the provider accepted at the log-in of a session user row (see
  // TKWebSessionUsers::Password).
  std::string SessionPassword(int64_t SessionUserID) { return FUsers.Password(SessionUserID); }
  void SetSessionPassword(int64_t SessionUserID, const std::string& Password) {
    FUsers.SetPassword(SessionUserID, Password);
  }

  // Live sessions one logon name keeps with one PINN; a new one closes the oldest
  // (0: no limit).
  size_t MaxSessionsPerUser() const { return FMaxSessionsPerUser; }
  void SetMaxSessionsPerUser(size_t Count) { FMaxSessionsPerUser = Count; }

  // Session events (wired in the constructor; called with SessionLock held).
  bool DoSessionCreate(const TRestSession& Session, TRestContext& Ctxt);
  void DoSessionClosed(const TRestSession& Session, TRestContext* Ctxt);
  void DoAuthenticationFailed(TRestContext& Ctxt);
  // One line per caller address and window of failed signatures or log-ins.
  void DoGuardWindowClosed(const TRestGuardWindow& Window);

 private:
  int64_t FPipeID;
  std::string FPipeName;
  std::string FSupervisorName;
  std::string FSupervisorPassword;
  TTimeLog FDateOnline = 0;
  std::shared_ptr<IPAS> FPASClient;
  TKWebStaticFiles FStaticFiles;
  TKWebSessionUsers FUsers{SessionLock()};
  size_t FMaxSessionsPerUser = 100;
};

}  // namespace kweb
