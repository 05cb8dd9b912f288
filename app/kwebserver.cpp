// The program block: opens the local databases, then looks at the command line.
#include <cstdio>
#include <exception>

#include "model/KWeb.Model.WebApi.h"
#include "platform/Paths.h"

int main(int argc, char** argv) {
  using namespace kweb;
  try {
    // Every mode, the status screen included, opens (and if need be creates) the three
    // databases before the command line is looked at.
    InitModels(ExeFileName());
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
  DoneModels();
  return 0;
}
