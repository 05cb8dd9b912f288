#include "platform/Tls.h"

#include <boost/asio/ssl.hpp>
#include <filesystem>

#include "platform/Log.h"
#include "platform/Paths.h"

namespace kweb {

namespace ssl = boost::asio::ssl;

std::string LoadServerCertificate(ssl::context& Ctx, const std::string& CertFile, const std::string& KeyFile) {
  namespace fs = std::filesystem;
  std::error_code FsEc;
  if (!fs::is_regular_file(CertFile, FsEc)) return "certificate file \"" + CertFile + "\" not found";
  if (!fs::is_regular_file(KeyFile, FsEc)) return "key file \"" + KeyFile + "\" not found";
  Ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  boost::system::error_code Ec;
  Ctx.use_certificate_chain_file(CertFile, Ec);
  if (Ec) return "certificate file \"" + CertFile + "\" cannot be loaded: " + Ec.message();
  Ctx.use_private_key_file(KeyFile, ssl::context::pem, Ec);
  if (Ec) return "key file \"" + KeyFile + "\" cannot be loaded: " + Ec.message();
  return {};
}

void TrustForOutgoing(ssl::context& Ctx, const std::string& Folder) {
  Ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  Ctx.set_verify_mode(ssl::verify_peer);
  boost::system::error_code Ec;
  Ctx.set_default_verify_paths(Ec);  // a machine without a store still trusts the private one
  std::string Extra = ExtraCaFile(Folder);
  if (Extra.empty()) return;
  boost::system::error_code ExtraEc;
  Ctx.load_verify_file(Extra, ExtraEc);
  // The connection then fails on the peer's certificate; the reason is the file.
  if (ExtraEc) LogFmt(TLogLevel::Error, "cannot load certificate authority file %: %", Extra, ExtraEc.message());
}

}  // namespace kweb
