#pragma once
// The static files of a Web channel: the files of its "www" folder and an index page for
// each of its folders. Nothing outside the folder is served or listed, links included.
#include <string>
#include <utility>

#include "platform/Rest.h"

namespace kweb {

class TKWebStaticFiles {
 public:
  // WwwFolder: the folder served, with a trailing "/".
  explicit TKWebStaticFiles(std::string WwwFolder) : FWwwFolder(std::move(WwwFolder)) {}

  const std::string& WwwFolder() const { return FWwwFolder; }

  // Answers the file or the index page the method path of Ctxt names; 404 for a path
  // with "..", a hidden entry, or anything that does not resolve inside the folder.
  // Root: the server's root URL, for the links of an index page.
  void Serve(TRestContext& Ctxt, const std::string& Root) const;

 private:
  // Path: as received, "\" separated; Folder: its canonical folder inside www.
  std::string IndexPage(const std::string& Path, const std::string& Folder, const std::string& Root) const;

  std::string FWwwFolder;
};

}  // namespace kweb
