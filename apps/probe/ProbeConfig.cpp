#include "ProbeConfig.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "IniFile.h"
#include "acuPlatform.h"
#include "acuStrings.h"
#include "acuText.h"
#include "utuSysUtils.h"

namespace ovnet {
namespace {

// "Password" is the login password of ovnetload's use-case mode; the probe never logs in.
constexpr std::string_view kPasswordKeys[] = {"HTTPTunnelPassword", "HTTPTunnelProxyPass",
                                              "Password"};

// A URL with the password of its user part ("http://user:secret@host/") as "********".
std::string MaskUrlPassword(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t authority = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const size_t colon = url.substr(0, at).find(':', authority);
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "********" + std::string(url.substr(at));
}

std::runtime_error LineError(size_t line, const std::string& message) {
  return std::runtime_error("line " + std::to_string(line) + ": " + message);
}

// The key as the links spell it, or nothing for a key a module may not hold.
std::optional<std::string_view> CanonicalKey(std::string_view key) {
  for (std::string_view known : ProbeModuleKeys()) {
    if (SameTextAscii(known, key)) return known;
  }
  return std::nullopt;
}

}  // namespace

void ProbeSettings::Set(std::string_view key, std::string value) {
  for (auto& [k, v] : values_) {
    if (SameTextAscii(k, key)) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::string(key), std::move(value));
}

const std::string* ProbeSettings::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (SameTextAscii(k, key)) return &v;
  }
  return nullptr;
}

const std::vector<std::string_view>& ProbeModuleKeys() {
  static const std::vector<std::string_view> keys = {
      "Provider",
      "SystemCode",
      "TimeOut",
      "HTTPTunnelURL",
      "HTTPTunnelUserName",
      "HTTPTunnelPassword",
      "HTTPTunnelProxyHost",
      "HTTPTunnelProxyPort",
      "HTTPTunnelProxyUser",
      "HTTPTunnelProxyPass",
      "HTTPTunnelProtocolVersion",
      "HTTPTunnelCAFile",
      "HTTPTunnelCertFile",
      "HTTPTunnelKeyFile",
      "Password",
  };
  return keys;
}

std::vector<ProbeModule> ParseProbeConfig(std::string_view text) {
  std::vector<ProbeModule> modules;
  ProbeModule* current = nullptr;
  std::vector<std::string> seen;  // keys of the current section, first one counts
  ForEachIniLine(text, [&](const IniLine& line) {
    const size_t lineNumber = line.Number;
    if (line.IsSection) {
      if (!line.Closed) throw LineError(lineNumber, "section without ']'");
      const std::string name(line.Name);
      if (name.empty()) throw LineError(lineNumber, "empty module name");
      if (FindModule(modules, name) != nullptr)
        throw LineError(lineNumber, "module [" + name + "] is defined twice");
      current = &modules.emplace_back(ProbeModule{name, {}});
      seen.clear();
      return true;
    }
    const std::string_view key = line.Name;
    const std::string value(line.Value);
    if (current == nullptr)
      throw LineError(lineNumber, "key " + std::string(key) + " outside a module section");
    const std::optional<std::string_view> known = CanonicalKey(key);
    if (!known) throw LineError(lineNumber, "unknown key " + std::string(key));
    if (value.find(';') != std::string::npos)
      throw LineError(lineNumber, "the value of " + std::string(*known) + " holds ';'");
    bool repeated = false;
    for (const std::string& k : seen) repeated = repeated || k == *known;
    if (repeated) return true;
    seen.emplace_back(*known);
    if (*known == "TimeOut" && (!TryStrToInt(value) || *TryStrToInt(value) < 0))
      throw LineError(lineNumber,
                      "TimeOut must be a whole number of milliseconds, not '" + value + "'");
    if (*known == "Provider" && !SameTextAscii(value, "tcp/ip") && !SameTextAscii(value, "http"))
      throw LineError(lineNumber, "Provider must be tcp/ip or http, not '" + value + "'");
    current->Settings.Set(*known, value);
    return true;
  });
  return modules;
}

std::vector<ProbeModule> LoadProbeConfig(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw std::runtime_error(path + ": " + std::strerror(errno));
  if ((info.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    throw std::runtime_error(path + ": other users can access it (mode " + mode +
                             ") and it may hold passwords; run chmod o-rwx on it");
  }
  std::string bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
  try {
    return ParseProbeConfig(DecodeUserFile(bytes));
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

const ProbeModule* FindModule(const std::vector<ProbeModule>& modules, std::string_view name) {
  for (const ProbeModule& m : modules) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

std::optional<int64_t> ModuleTimeOut(const ProbeSettings& settings) {
  const std::string* value = settings.Get("TimeOut");
  if (value == nullptr) return std::nullopt;
  std::optional<int32_t> ms = TryStrToInt(*value);
  if (!ms || *ms < 0) return std::nullopt;
  return *ms;
}

std::string ProbeConnectionString(const ProbeSettings& settings, std::string_view host,
                                  std::string_view port, int64_t timeoutMs) {
  auto pair = [](std::string_view key, std::string_view value) {
    return std::string(key) + "=" + QuoteConnectionValue(value) + ";";
  };
  const std::string* provider = settings.Get("Provider");
  const std::string* systemCode = settings.Get("SystemCode");
  std::string text = pair("Provider", provider ? *provider : "tcp/ip");
  text += pair("ServerName", host);
  text += pair("PortNumber", port);
  text += pair("SystemCode", systemCode ? *systemCode : "48");
  text += pair("TimeOut", std::to_string(timeoutMs));
  // Passwords last: nothing after them can be mistaken for part of one.
  for (const auto& [key, value] : settings.Values()) {
    if (key == "Provider" || key == "SystemCode" || key == "TimeOut") continue;
    bool password = false;
    for (std::string_view p : kPasswordKeys) password = password || key == p;
    if (!password) text += pair(key, value);
  }
  for (std::string_view p : kPasswordKeys) {
    if (const std::string* value = settings.Get(p)) text += pair(p, *value);
  }
  return text;
}

std::string MaskPasswords(std::string_view connectionString) {
  std::string out;
  size_t start = 0;
  while (start < connectionString.size()) {
    // Pairs as ProbeConnectionString writes them: a quoted value may hold ";".
    size_t equals = connectionString.find('=', start);
    if (equals == std::string_view::npos) {
      out += connectionString.substr(start);
      break;
    }
    size_t end = equals + 1;
    if (end < connectionString.size() && connectionString[end] == '"') {
      for (++end; end < connectionString.size(); ++end) {
        if (connectionString[end] != '"') continue;
        if (end + 1 < connectionString.size() && connectionString[end + 1] == '"') {
          ++end;
          continue;
        }
        ++end;
        break;
      }
    }
    end = connectionString.find(';', end);
    if (end == std::string_view::npos) end = connectionString.size();
    const std::string_view key = Trim(connectionString.substr(start, equals - start));
    bool password = false;
    for (std::string_view p : kPasswordKeys) password = password || SameTextAscii(key, p);
    const bool empty = Trim(connectionString.substr(equals + 1, end - equals - 1)).empty();
    out += connectionString.substr(start, equals + 1 - start);
    if (password && !empty) {
      out += "********";
    } else if (SameTextAscii(key, "HTTPTunnelURL")) {
      out += MaskUrlPassword(connectionString.substr(equals + 1, end - equals - 1));
    } else {
      out += connectionString.substr(equals + 1, end - equals - 1);
    }
    if (end < connectionString.size()) out += ';';
    start = end + 1;
  }
  return out;
}

}  // namespace ovnet
