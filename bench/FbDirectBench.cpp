// kweb_fbbench: the direct Firebird client of the benchmark. It runs one statement the way
// a minimal client of the database would - an attachment from a pool, the statement
// prepared and executed in a read-only transaction, every row fetched and its values read,
// the transaction committed - from N threads for a fixed time, and prints the requests per
// second. The server's own Web API calls are measured against it (bench/run.sh).
//
//   KWEB_FB_PASSWORD=masterkey kweb_fbbench --database /var/lib/kwebserver-demo/demo.fdb
//       --sql "SELECT * FROM SPU_API_DINOVA_HALLS(1, '7')" --threads 8 --seconds 10
//
// (one command line; no backslash at its break: it would continue this comment onto the
// next line, which -Werror refuses).
//
// The password is read from KWEB_FB_PASSWORD (masterkey when unset), never from the
// command line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/Firebird.h"
#include "platform/FirebirdPool.h"

namespace {

using namespace kweb;
using Clock = std::chrono::steady_clock;

struct TOptions {
  std::string Host = "127.0.0.1";
  int32_t Port = 3050;
  std::string Database;
  std::string User = "SYSDBA";
  std::string Password;
  std::string Sql;
  int Threads = 1;
  double Seconds = 10;
  double Warmup = 2;
};

void Usage() {
  std::fprintf(stderr,
               "usage: kweb_fbbench --database FILE --sql STATEMENT [--threads N] [--seconds S] [--warmup S]\n"
               "                    [--host HOST] [--port PORT] [--user USER]\n"
               "The password is taken from KWEB_FB_PASSWORD (masterkey when unset).\n");
}

bool ParseArgs(int argc, char** argv, TOptions& O) {
  for (int I = 1; I < argc; ++I) {
    std::string A = argv[I];
    if (A == "-h" || A == "--help") return false;
    if (I + 1 >= argc) {
      std::fprintf(stderr, "kweb_fbbench: %s needs a value\n", A.c_str());
      return false;
    }
    std::string V = argv[++I];
    try {
      if (A == "--host") O.Host = V;
      else if (A == "--port") O.Port = std::stoi(V);
      else if (A == "--database") O.Database = V;
      else if (A == "--user") O.User = V;
      else if (A == "--sql") O.Sql = V;
      else if (A == "--threads") O.Threads = std::stoi(V);
      else if (A == "--seconds") O.Seconds = std::stod(V);
      else if (A == "--warmup") O.Warmup = std::stod(V);
      else {
        std::fprintf(stderr, "kweb_fbbench: unknown option %s\n", A.c_str());
        return false;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "kweb_fbbench: bad value for %s: %s\n", A.c_str(), V.c_str());
      return false;
    }
  }
  if (O.Database.empty() || O.Sql.empty() || O.Threads < 1 || O.Threads > 256 || O.Seconds <= 0 || O.Warmup < 0)
    return false;
  const char* P = std::getenv("KWEB_FB_PASSWORD");
  O.Password = P && *P ? P : "masterkey";
  return true;
}

// Reads every value of the current row as a client would hand it on; answers a checksum
// so that nothing is optimised away.
uint64_t ReadRow(const TFbCursor& C) {
  uint64_t Sum = 0;
  const auto& Cols = C.Columns();
  for (size_t I = 0; I < Cols.size(); ++I) {
    if (C.IsNull(I)) continue;
    switch (Cols[I].Type) {
      case TFbColumnType::SmallInt:
      case TFbColumnType::Integer:
      case TFbColumnType::BigInt: Sum += uint64_t(C.AsInt64(I)); break;
      case TFbColumnType::Float:
      case TFbColumnType::Double: Sum += uint64_t(C.AsDouble(I)); break;
      case TFbColumnType::Text:
      case TFbColumnType::Varying: Sum += C.AsString(I).size(); break;
      case TFbColumnType::Boolean: Sum += C.AsBoolean(I) ? 1 : 0; break;
      default: break;
    }
  }
  return Sum;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions O;
  if (!ParseArgs(argc, argv, O)) {
    Usage();
    return 2;
  }

  // The pool keeps its definition file in a folder of its own, removed at the end.
  char Template[] = "/tmp/kweb-fbbench-XXXXXX";
  if (!::mkdtemp(Template)) {
    std::perror("kweb_fbbench: mkdtemp");
    return 1;
  }
  const std::string Folder = Template;
  int Code = 0;
  {
    TFbConnectionManager Manager(Folder);
    TFbConnectionDef D;
    D.Name = "bench";
    D.Server = O.Host;
    D.Port = O.Port;
    D.Database = O.Database;
    D.UserName = O.User;
    D.Password = O.Password;
    D.PoolMaximumItems = O.Threads;
    D.PoolWaitTimeoutMs = 10000;
    Manager.Define(D);

    std::atomic<bool> Stop{false};
    std::atomic<bool> Failed{false};
    std::mutex ErrorLock;
    std::string FirstError;
    std::vector<std::atomic<uint64_t>> Done(size_t(O.Threads));
    std::atomic<uint64_t> Rows{0}, Checksum{0};

    auto Worker = [&](size_t Index) {
      uint64_t MyRows = 0, MySum = 0;
      try {
        while (!Stop.load(std::memory_order_relaxed)) {
          TFbSession S(Manager, "bench", TFbAccess::ReadOnly);
          {
            TFbCursor C = S.Open(O.Sql);
            while (C.Next()) {
              MySum += ReadRow(C);
              ++MyRows;
            }
          }
          S.Commit();
          Done[Index].fetch_add(1, std::memory_order_relaxed);
        }
      } catch (const std::exception& E) {
        std::lock_guard<std::mutex> L(ErrorLock);
        if (FirstError.empty()) FirstError = E.what();
        Failed = true;
      }
      Rows += MyRows;
      Checksum += MySum;
    };

    // Every thread attaches before the clock starts: the pool is warm, as the server's is.
    std::vector<std::thread> Threads;
    for (size_t I = 0; I < size_t(O.Threads); ++I) Threads.emplace_back(Worker, I);
    auto Total = [&] {
      uint64_t N = 0;
      for (auto& D : Done) N += D.load(std::memory_order_relaxed);
      return N;
    };
    std::this_thread::sleep_for(std::chrono::duration<double>(O.Warmup));
    const uint64_t Start = Total();
    const auto T0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(O.Seconds));
    const uint64_t End = Total();
    const double Elapsed = std::chrono::duration<double>(Clock::now() - T0).count();
    Stop = true;
    for (auto& T : Threads) T.join();

    if (Failed) {
      std::fprintf(stderr, "kweb_fbbench: %s\n", FirstError.c_str());
      Code = 1;
    } else {
      const uint64_t Count = End - Start;
      const uint64_t AllDone = Total();
      std::printf("threads=%d seconds=%.2f requests=%llu rows/request=%.2f\n", O.Threads, Elapsed,
                  static_cast<unsigned long long>(Count),
                  AllDone ? double(Rows.load()) / double(AllDone) : 0.0);
      // The line bench/run.sh reads.
      std::printf("Requests/sec: %.2f\n", double(Count) / Elapsed);
      if (Count == 0) Code = 1;
    }
  }
  std::error_code Ec;
  std::filesystem::remove_all(Folder, Ec);
  return Code;
}
