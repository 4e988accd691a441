#include "WebConfig.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace ovnet {
namespace {

constexpr const char* kClientAuthTypes[] = {"NoClientCert", "RequestClientCert",
                                            "RequireAnyClientCert", "VerifyClientCertIfGiven",
                                            "RequireAndVerifyClientCert"};

std::string Scalar(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) throw std::runtime_error(key + " must be a string");
  return node.as<std::string>();
}

}  // namespace

WebConfig LoadWebConfig(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  auto fromFolder = [&folder](const std::string& file) {
    return file.empty() || file.front() == '/' ? file : (folder / file).string();
  };
  WebConfig config;
  try {
    YAML::Node root;
    try {
      root = YAML::LoadFile(path);
    } catch (const YAML::BadFile&) {
      throw std::runtime_error(std::string("cannot read it: ") + std::strerror(errno));
    }
    if (root.IsNull()) return config;
    if (!root.IsMap()) throw std::runtime_error("not a mapping of keys");
    for (const auto& entry : root) {
      const std::string key = entry.first.as<std::string>();
      const YAML::Node& value = entry.second;
      if (key == "tls_server_config") {
        if (!value.IsMap()) throw std::runtime_error("tls_server_config must be a mapping");
        WebTlsConfig tls;
        for (const auto& item : value) {
          const std::string name = item.first.as<std::string>();
          if (name == "cert_file") {
            tls.CertFile = fromFolder(Scalar(item.second, name));
          } else if (name == "key_file") {
            tls.KeyFile = fromFolder(Scalar(item.second, name));
          } else if (name == "client_ca_file") {
            tls.ClientCaFile = fromFolder(Scalar(item.second, name));
          } else if (name == "client_auth_type") {
            tls.ClientAuthType = Scalar(item.second, name);
            bool known = false;
            for (const char* type : kClientAuthTypes) known = known || tls.ClientAuthType == type;
            if (!known) throw std::runtime_error("unknown client_auth_type " + tls.ClientAuthType);
          } else {
            throw std::runtime_error("unknown key tls_server_config." + name);
          }
        }
        if (tls.CertFile.empty() || tls.KeyFile.empty())
          throw std::runtime_error("tls_server_config needs cert_file and key_file");
        const bool verifies = tls.ClientAuthType == "VerifyClientCertIfGiven" ||
                              tls.ClientAuthType == "RequireAndVerifyClientCert";
        if (verifies && tls.ClientCaFile.empty())
          throw std::runtime_error("client_auth_type " + tls.ClientAuthType +
                                   " needs client_ca_file");
        config.Tls = tls;
      } else if (key == "basic_auth_users") {
        if (value.IsNull()) continue;
        if (!value.IsMap()) throw std::runtime_error("basic_auth_users must be a mapping");
        for (const auto& item : value) {
          const std::string user = item.first.as<std::string>();
          const std::string hash = Scalar(item.second, "basic_auth_users." + user);
          if (hash.rfind("$2", 0) != 0)
            throw std::runtime_error("the password of " + user + " is not a bcrypt hash");
          config.Users[user] = hash;
        }
      } else {
        throw std::runtime_error("unknown key " + key);
      }
    }
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
  return config;
}

bool CheckBcrypt(const std::string& password, const std::string& hash) {
  // crypt_data is large: on the heap, zeroed as crypt_r requires.
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (result == nullptr || result[0] == '*') return false;
  return std::strlen(result) == hash.size() && CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
}

}  // namespace ovnet
