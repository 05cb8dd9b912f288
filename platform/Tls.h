#pragma once
// TLS set-up shared by the program's servers and outgoing connections. Asio stays in the
// .cpp files: the context is only named here.
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace kweb {

// A server context (TLS 1.2 and later) with the PEM certificate chain and key of the
// files named. Answers "" when both are loaded, else the reason ("certificate file
// \"...\" not found", "key file \"...\" cannot be loaded: ...").
std::string LoadServerCertificate(boost::asio::ssl::context& Ctx, const std::string& CertFile,
                                  const std::string& KeyFile);

// The trust of an outgoing connection: peer verification against the system store plus
// ssl/ca.crt in Folder (empty: beside the executable) when that file exists.
void TrustForOutgoing(boost::asio::ssl::context& Ctx, const std::string& Folder = "");

}  // namespace kweb
