// Sealing and opening pipe frames on one thread, without sockets: a call, a Dinova/Halls
// answer of a few halls, and an answer of 300 rows, each sealed and opened N times.
//
//   build/release/bench/kweb_pipebench [N [first letters of one case's name]]
//
// Steady enough under `valgrind --tool=callgrind` to compare instruction counts on a busy
// machine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Pipe.h"

using namespace kweb;

static Json Rows(int N) {
  Json R = Json::array();
  for (int i = 1; i <= N; ++i)
    R.push_back({{"ID", i}, {"NAME", "Зал " + std::to_string(i)}, {"SEATS", 4 + i % 8}, {"ISACTIVE", 1}});
  return R;
}

int main(int argc, char** argv) {
  const int N = argc > 1 ? std::atoi(argv[1]) : 20000;
  const char* Only = argc > 2 ? argv[2] : "";
  const std::string Key = PipeKeyOf("{A7C21D04-9E3B-4F58-B6D0-1C8E27F4A93D}");
  const Json Call = {{"t", "c"}, {"i", 41}, {"o", "IPipeClient.Dinova"},
                     {"a", Json::array({R"({"Method":"Halls","PINN":"7701234567","UID":5})"})}};
  struct TCase {
    const char* Name;
    Json Message;
  } Cases[] = {
      {"call", Call},
      {"Halls answer (6 halls)", {{"t", "r"}, {"i", 41}, {"r", {{"Status", 200}, {"Result", Rows(6)}}}}},
      {"answer of 300 rows", {{"t", "r"}, {"i", 41}, {"r", {{"Status", 200}, {"Result", Rows(300)}}}}},
  };
  for (const TCase& C : Cases) {
    if (std::strncmp(C.Name, Only, std::strlen(Only)) != 0) continue;
    const auto T0 = std::chrono::steady_clock::now();
    size_t Bytes = 0;
    for (int i = 0; i < N; ++i) {
      const std::string F = PipeSeal(Key, C.Message);
      Json Out;
      if (!PipeOpen(Key, F, Out)) return std::fprintf(stderr, "frame did not open\n"), 1;
      Bytes = F.size();
    }
    const double Us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - T0).count() / N;
    std::printf("%-24s %6zu bytes sealed  %8.2f us per seal + open\n", C.Name, Bytes, Us);
  }
  return 0;
}
