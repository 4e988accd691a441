#include "utuHttpDetailTls.h"

#include <openssl/bio.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace ovnet::detail {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A trust store setting and, when it names a file or directory, its size and time of change,
// so that a store rewritten in place is loaded anew.
std::string StoreKey(const char* name) {
  std::string key = Env(name);
  struct stat info {};
  if (!key.empty() && ::stat(key.c_str(), &info) == 0)
    key += ' ' + std::to_string(info.st_size) + ' ' + std::to_string(info.st_mtim.tv_sec) + '.' +
           std::to_string(info.st_mtim.tv_nsec);
  return key;
}

std::mutex gKeyLogLock;

// Appends one key log line; the file is opened per line, so a file moved away or removed
// between sessions is written anew, as other clients do.
void WriteKeyLogLine(const SSL*, const char* line) {
  const std::string path = Env("SSLKEYLOGFILE");
  if (path.empty()) return;
  std::lock_guard guard(gKeyLogLock);
  if (std::FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%s\n", line);
    std::fclose(file);
  }
}

}  // namespace

void ConfigureTlsContext(ssl::context& context) {
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  boost::system::error_code ignored;
  // OpenSSL's default locations, so SSL_CERT_FILE and SSL_CERT_DIR apply.
  context.set_default_verify_paths(ignored);
  context.set_verify_mode(ssl::verify_peer);
  if (!Env("SSLKEYLOGFILE").empty())
    SSL_CTX_set_keylog_callback(context.native_handle(), WriteKeyLogLine);
}

std::shared_ptr<ssl::context> SharedTlsContext() {
  static std::mutex lock;
  static std::string key;
  static std::shared_ptr<ssl::context> cached;
  std::string current =
      StoreKey("SSL_CERT_FILE") + '\n' + StoreKey("SSL_CERT_DIR") + '\n' + Env("SSLKEYLOGFILE");
  std::lock_guard guard(lock);
  if (!cached || key != current) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    ConfigureTlsContext(*context);
    cached = std::move(context);
    key = std::move(current);
  }
  return cached;
}

void ExpectTlsPeer(SSL* handle, const std::string& host) {
  // OpenSSL checks the name during chain verification, so a mismatch is reported as its own
  // verify error. Only the subject alternative names count, as in browsers: a subject's CN
  // is never taken for a name.
  boost::system::error_code notIp;
  asio::ip::make_address(host, notIp);
  if (notIp) {
    SSL_set_tlsext_host_name(handle, host.c_str());
    SSL_set_hostflags(handle, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    SSL_set1_host(handle, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str());
  }
}

bool TlsHoldsBytes(SSL* handle) {
  return SSL_has_pending(handle) == 1 || BIO_ctrl_pending(SSL_get_rbio(handle)) > 0;
}

int64_t EarliestNotAfter(SSL* handle) {
  int64_t earliest = 0;
  STACK_OF(X509)* chain = SSL_get0_verified_chain(handle);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    std::tm when{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(sk_X509_value(chain, i)), &when) != 1) continue;
    const int64_t seconds = timegm(&when);
    if (earliest == 0 || seconds < earliest) earliest = seconds;
  }
  return earliest;
}

}  // namespace ovnet::detail
