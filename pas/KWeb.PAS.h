#pragma once
// The provider facade: owns the connection of the channel's connection kind and hands
// out, per contract, that kind's table object, created once on first use.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "pas/KWeb.PAS.Classes.h"

namespace kweb {

class TOrmServer;

// How long the central side of the pipe waits on a call to a provider: for a turn on the
// provider's connection, and for the answer, each.
inline constexpr int PipeCallbackTimeoutMs = 10000;

// What a facade's connection is built with; the program block opens the databases and
// the layers above hand them down.
struct TKPASContext {
  // The settings database with the provider settings rows; none: no pipe has a row.
  std::shared_ptr<TOrmServer> Settings;
  // The history file the suggestions keep their location cache in; none: no cache.
  std::shared_ptr<TOrmServer> History;
  // Time-outs of the pipe kind's calls to providers (tests shorten them).
  int PipeAcquireTimeoutMs = PipeCallbackTimeoutMs;
  int PipeAnswerTimeoutMs = PipeCallbackTimeoutMs;
};

// What a connection kind offers: its connection class and its table classes. A kind
// without table classes (OLE) leaves them empty; its getters answer no object.
struct TKPASKind {
  std::function<TKPASConnectionPtr(int64_t PASPipeID, const TKPASContext& Context)> CreateConnection;
  std::function<std::shared_ptr<IDinova>(TKPASConnectionPtr)> Dinova;
  std::function<std::shared_ptr<IProduct>(TKPASConnectionPtr)> Products;
  std::function<std::shared_ptr<IClient>(TKPASConnectionPtr)> Clients;
  std::function<std::shared_ptr<IContact>(TKPASConnectionPtr)> Contacts;
  std::function<std::shared_ptr<IPASSecurity>(TKPASConnectionPtr)> Security;
  std::function<std::shared_ptr<IPASProviders>(TKPASConnectionPtr)> Providers;
  std::function<std::shared_ptr<IPASStatus>(TKPASConnectionPtr)> Status;
};

// Sets a kind's table classes, one per contract, each built over the kind's connection.
template <class TDinova, class TProduct, class TClient, class TContact, class TSecurity, class TProviders,
          class TStatus>
void SetTableClasses(TKPASKind& Kind) {
  Kind.Dinova = [](TKPASConnectionPtr Connection) -> std::shared_ptr<IDinova> {
    return std::make_shared<TDinova>(std::move(Connection));
  };
  Kind.Products = [](TKPASConnectionPtr Connection) -> std::shared_ptr<IProduct> {
    return std::make_shared<TProduct>(std::move(Connection));
  };
  Kind.Clients = [](TKPASConnectionPtr Connection) -> std::shared_ptr<IClient> {
    return std::make_shared<TClient>(std::move(Connection));
  };
  Kind.Contacts = [](TKPASConnectionPtr Connection) -> std::shared_ptr<IContact> {
    return std::make_shared<TContact>(std::move(Connection));
  };
  Kind.Security = [](TKPASConnectionPtr Connection) -> std::shared_ptr<IPASSecurity> {
    return std::make_shared<TSecurity>(std::move(Connection));
  };
  Kind.Providers = [](TKPASConnectionPtr Connection) -> std::shared_ptr<IPASProviders> {
    return std::make_shared<TProviders>(std::move(Connection));
  };
  Kind.Status = [](TKPASConnectionPtr Connection) -> std::shared_ptr<IPASStatus> {
    return std::make_shared<TStatus>(std::move(Connection));
  };
}

// The connection class table, indexed by kind; nullptr for a kind not built yet.
const TKPASKind* FindPASKind(TKPASConnectionType Type);

class TKPAS : public IPAS {
 public:
  // Builds the connection of the kind, which reads its own settings rows from the
  // context's settings database; raises what the connection's constructor raises, after
  // writing the destroy line. The suggestions keep their cache in the context's history.
  TKPAS(int32_t PASPipeID, TKPASConnectionType ConnectionType, const TKPASContext& Context = {});
  // The same with the kind's classes given (tests, tools); Kind must outlive the facade.
  TKPAS(int32_t PASPipeID, TKPASConnectionType ConnectionType, const TKPASKind* Kind,
        const TKPASContext& Context = {});
  ~TKPAS() override;

  TKPASConnectionPtr Connection() override { return FConnection; }
  std::shared_ptr<IDinova> Dinova() override;
  std::shared_ptr<IProduct> Products() override;
  std::shared_ptr<IClient> Clients() override;
  std::shared_ptr<IContact> Contacts() override;
  std::shared_ptr<ISuggestion> Suggestions() override;
  std::shared_ptr<IPASSecurity> Security() override;
  std::shared_ptr<IPASProviders> Providers() override;
  std::shared_ptr<IPASStatus> Status() override;

  TKPASConnectionType ConnectionType() const { return FConnectionType; }

 private:
  // One contract's table object: created once, whatever the race; the object handed
  // out is the one kept.
  template <class I>
  struct TSlot {
    std::once_flag Once;
    std::shared_ptr<I> Object;
  };
  template <class I, class F>
  std::shared_ptr<I> Get(TSlot<I>& Slot, const F& Creator);

  TKPASConnectionType FConnectionType;
  TKPASConnectionPtr FConnection;
  int32_t FPipeID;
  const TKPASKind* FKind;
  std::shared_ptr<TOrmServer> FHistory;
  TSlot<IPASStatus> FStatus;
  TSlot<IPASSecurity> FSecurity;
  TSlot<IPASProviders> FProviders;
  TSlot<ISuggestion> FSuggestions;
  TSlot<IDinova> FDinova;
  TSlot<IProduct> FProducts;
  TSlot<IClient> FClients;
  TSlot<IContact> FContacts;
};

}  // namespace kweb
