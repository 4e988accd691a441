#pragma once
// The exporter's web configuration file in the format Prometheus exporters share: TLS for
// the listener and users allowed in with HTTP basic authentication (bcrypt hashes).

#include <map>
#include <optional>
#include <string>

namespace ovnet {

struct WebTlsConfig {
  std::string CertFile, KeyFile, ClientCaFile;
  // NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven or
  // RequireAndVerifyClientCert.
  std::string ClientAuthType = "NoClientCert";
};

struct WebConfig {
  std::optional<WebTlsConfig> Tls;
  std::map<std::string, std::string> Users;  // user name -> bcrypt hash
};

// Read the file (YAML). Raises std::runtime_error "<path>: <reason>" when it cannot be read
// or parsed, or holds a key other than tls_server_config (cert_file, key_file,
// client_ca_file, client_auth_type) and basic_auth_users, naming that key. Relative paths
// are taken from the file's folder.
WebConfig LoadWebConfig(const std::string& path);

// Whether password matches the bcrypt hash (slow by design: tens of milliseconds).
bool CheckBcrypt(const std::string& password, const std::string& hash);

}  // namespace ovnet
