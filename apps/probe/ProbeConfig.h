#pragma once
// The probe's settings: the modules of the configuration file (one INI section each, keys
// of the connection string) and the connection string a probe of one target is made with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovnet {

// The settings of one module: connection-string keys (spelled as the link reads them) and
// their values, in the order they were set.
class ProbeSettings {
 public:
  // Set a key (replacing its value when it is set already).
  void Set(std::string_view key, std::string value);
  // The value of a key; nullptr when it is not set.
  const std::string* Get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Values() const { return values_; }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

struct ProbeModule {
  std::string Name;
  ProbeSettings Settings;
};

// The module keys a configuration file may hold, spelled as the links read them.
const std::vector<std::string_view>& ProbeModuleKeys();

// The modules of a configuration text (already decoded). Raises std::runtime_error
// "line N: ..." for an unknown key, a value holding ";", a TimeOut that is not a whole
// number of milliseconds, a provider other than "tcp/ip" or "http", a key outside a section
// or a module defined twice.
std::vector<ProbeModule> ParseProbeConfig(std::string_view text);

// Read and parse the configuration file. Raises std::runtime_error "<path>: <reason>" when
// it cannot be read, is readable or writable by others (it may hold passwords), or does not
// parse.
std::vector<ProbeModule> LoadProbeConfig(const std::string& path);

// The module of that name (exact match); nullptr when there is none.
const ProbeModule* FindModule(const std::vector<ProbeModule>& modules, std::string_view name);

// The module's TimeOut in milliseconds; nullopt when it sets none.
std::optional<int64_t> ModuleTimeOut(const ProbeSettings& settings);

// The connection string for a probe of host:port with these settings, waits bounded by
// timeoutMs. SystemCode defaults to 48 and Provider to "tcp/ip".
std::string ProbeConnectionString(const ProbeSettings& settings, std::string_view host,
                                  std::string_view port, int64_t timeoutMs);

// The connection string with the values of its password keys, and the password of
// HTTPTunnelURL's user part, shown as "********".
std::string MaskPasswords(std::string_view connectionString);

}  // namespace ovnet
