// The loadable module that gives the sqlite3 shell the program's "SYSTEMNOCASE" and
// "WIN32NOCASE" collations, so that the shell can compare and sort the text columns of
// the local databases (without them every such statement fails with "no such collation
// sequence").
#include <sqlite3ext.h>

#include <string_view>

#include "platform/OrmCollation.h"

SQLITE_EXTENSION_INIT1

namespace {

int CollateNoCase(void*, int L1, const void* S1, int L2, const void* S2) {
  return kweb::OrmCompareNoCase(std::string_view(static_cast<const char*>(S1), size_t(L1)),
                                std::string_view(static_cast<const char*>(S2), size_t(L2)));
}

}  // namespace

// The entry point SQLite derives from the file name kwebcollations.so.
extern "C" int sqlite3_kwebcollations_init(sqlite3* Db, char** Error, const sqlite3_api_routines* Api) {
  SQLITE_EXTENSION_INIT2(Api);
  for (const char* Name : {"SYSTEMNOCASE", "WIN32NOCASE"}) {
    const int Rc = sqlite3_create_collation_v2(Db, Name, SQLITE_UTF8, nullptr, &CollateNoCase, nullptr);
    if (Rc != SQLITE_OK) {
      if (Error) *Error = sqlite3_mprintf("cannot register the collation %s", Name);
      return Rc;
    }
  }
  return SQLITE_OK;
}
