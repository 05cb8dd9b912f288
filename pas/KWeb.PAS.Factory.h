#pragma once
// Turns a provider settings row into a facade.
#include <memory>

#include "model/KWeb.Model.Pipe.h"
#include "pas/KWeb.PAS.Classes.h"

namespace kweb {

class TPASFactory : public IPASFactory {
 public:
  // History: the history file handed to the facades (nullptr: none).
  explicit TPASFactory(const TSQLPASettings& Rec, std::shared_ptr<TOrmServer> History = {});
  // A new facade with a new connection each call; nullptr for a kind outside the four.
  // Raises what the connection's constructor raises.
  std::shared_ptr<IPAS> CreatePAS() override;

 private:
  int32_t FPipeID;
  TPASConnection FPASConnection;
  std::shared_ptr<TOrmServer> FHistory;
};

}  // namespace kweb
