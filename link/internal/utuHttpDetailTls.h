#pragma once
// The tunnel's TLS policy, one for the blocking and the asynchronous link: the client context
// (TLS 1.2 or later, peers verified against the trust store, the session key log), the name
// the peer's certificate must carry, and whether a connection may carry another request. Not
// installed.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "acuExport.h"

namespace ovnet::detail {

// A client TLS context: TLS 1.2 or later, peers verified against OpenSSL's default trust
// store (so SSL_CERT_FILE and SSL_CERT_DIR apply). With SSLKEYLOGFILE set, the session keys
// are appended to that file in the NSS key log format.
OVNET_API void ConfigureTlsContext(boost::asio::ssl::context& context);

// The files a tunnel's connection string names; each empty when not given.
struct utTlsFiles {
  std::string CAFile;    // the authorities trusted instead of the system's store
  std::string CertFile;  // the client certificate (chain), PEM
  std::string KeyFile;   // its private key, PEM; empty: taken from CertFile
};

// One context for every connection of the process while the settings it was made from (the
// files, the trust store variables, and the files' sizes and times of change) stay the same:
// loading a trust store per connection would cost more than an exchange. Raises "Cannot read
// <Key> file <path>: <reason>." for a file that cannot be used.
OVNET_API std::shared_ptr<boost::asio::ssl::context> SharedTlsContext(const utTlsFiles& files = {});

// Set SNI and the name (or address) the peer's certificate must carry, before the handshake.
OVNET_API void ExpectTlsPeer(SSL* handle, const std::string& host);

// Whether the TLS layer holds bytes it took off the socket and has not handed on: the rest
// of a record, or whole records waiting in the stream's buffer (a stray response, a close
// alert). A connection with such bytes after a response must not carry another request.
OVNET_API bool TlsHoldsBytes(SSL* handle);

// The earliest notAfter of the verified chain, seconds since 1970; 0 when none.
OVNET_API int64_t EarliestNotAfter(SSL* handle);

}  // namespace ovnet::detail
