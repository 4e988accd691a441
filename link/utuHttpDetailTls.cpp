#include "utuHttpDetailTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>

namespace ovnet::detail {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A path and, when it names a file or directory, its size and time of change, so that a file
// rewritten in place is loaded anew.
std::string FileKey(std::string key) {
  struct stat info {};
  if (!key.empty() && ::stat(key.c_str(), &info) == 0)
    key += ' ' + std::to_string(info.st_size) + ' ' + std::to_string(info.st_mtim.tv_sec) + '.' +
           std::to_string(info.st_mtim.tv_nsec);
  return key;
}

constexpr size_t kCachedContexts = 16;

std::mutex gKeyLogLock;

[[noreturn]] void CannotRead(const char* key, const std::string& path, const std::string& why) {
  throw std::runtime_error(std::string("Cannot read ") + key + " file " + path + ": " + why + ".");
}

// OpenSSL's reason for the last failure, or the system's when the file cannot be opened.
[[noreturn]] void CannotLoad(const char* key, const std::string& path) {
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
    const char* reason = ERR_reason_error_string(error);
    CannotRead(key, path, reason != nullptr ? reason : "not a PEM file");
  }
  CannotRead(key, path, std::strerror(errno));
}

void LoadFiles(ssl::context& context, const utTlsFiles& files) {
  SSL_CTX* ctx = context.native_handle();
  if (!files.CAFile.empty()) {
    // The file replaces the system's store.
    X509_STORE* store = X509_STORE_new();
    SSL_CTX_set_cert_store(ctx, store);
    if (SSL_CTX_load_verify_locations(ctx, files.CAFile.c_str(), nullptr) != 1)
      CannotLoad("HTTPTunnelCAFile", files.CAFile);
  }
  if (!files.CertFile.empty() &&
      SSL_CTX_use_certificate_chain_file(ctx, files.CertFile.c_str()) != 1)
    CannotLoad("HTTPTunnelCertFile", files.CertFile);
  if (files.CertFile.empty() && !files.KeyFile.empty())
    CannotRead("HTTPTunnelKeyFile", files.KeyFile, "HTTPTunnelCertFile is not given");
  if (!files.CertFile.empty()) {
    const char* key = files.KeyFile.empty() ? "HTTPTunnelCertFile" : "HTTPTunnelKeyFile";
    const std::string& path = files.KeyFile.empty() ? files.CertFile : files.KeyFile;
    // OpenSSL also checks that the key is the certificate's.
    if (SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM) != 1)
      CannotLoad(key, path);
  }
}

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

std::shared_ptr<ssl::context> SharedTlsContext(const utTlsFiles& files) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<ssl::context>> cache;
  std::string key = FileKey(Env("SSL_CERT_FILE")) + '\n' + FileKey(Env("SSL_CERT_DIR")) + '\n' +
                    Env("SSLKEYLOGFILE") + '\n' + FileKey(files.CAFile) + '\n' +
                    FileKey(files.CertFile) + '\n' + FileKey(files.KeyFile);
  std::lock_guard guard(lock);
  const auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  ConfigureTlsContext(*context);
  LoadFiles(*context, files);
  // Settings seldom change: a cache that has grown past a few of them starts again.
  if (cache.size() >= kCachedContexts) cache.clear();
  cache.emplace(std::move(key), context);
  return context;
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
