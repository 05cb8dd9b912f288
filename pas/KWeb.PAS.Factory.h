#pragma once
// Turns a provider settings row into a facade.
#include <memory>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.Classes.h"
#include "pas/KWeb.PAS.h"

namespace kweb {

class TPASFactory : public IPASFactory {
 public:
  // Context: what every facade's connection is built with (its settings database,
  // history file and time-outs).
  explicit TPASFactory(const TSQLPASettings& Rec, TKPASContext Context = {});
  // A new facade with a new connection each call; nullptr for a kind outside the four.
  // Raises what the connection's constructor raises.
  std::shared_ptr<IPAS> CreatePAS() override;

 private:
  int32_t FPipeID;
  TPASConnection FPASConnection;
  TKPASContext FContext;
};

}  // namespace kweb
