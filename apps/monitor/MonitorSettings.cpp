/*
 * Fills a MonitorSettings from a per-user and a machine-wide file, then from command-line
 * switches, and turns the result into a connection string. Two tables tie key names and switch
 * texts to members through member pointers, so a single loop can serve every row.
 * ReadRegistrySettings first resets the members of its table, so it has to run before
 * ReadCommandLine, whose switches overwrite what the files gave. BuildConnectionString only reads
 * the settings and therefore comes last.
 */
#include "MonitorSettings.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "IniFile.h"
#include "acuStrings.h"
#include "utuSysUtils.h"

namespace ovnet {

namespace {

using Member = std::string MonitorSettings::*;

// One key of the files and the member it fills. Login is the one row not marked MachineWide, so a
// login name in the machine-wide file is ignored.
struct RegistryValue {
  const char* Name;
  Member Setting;
  bool MachineWide;  // also read from the machine-wide file
};

// In the order the settings are read from the store.
constexpr RegistryValue kRegistryValues[] = {
    {"Server", &MonitorSettings::Server, true},
    {"Port", &MonitorSettings::Port, true},
    {"Login", &MonitorSettings::Login, false},
    {"Channel", &MonitorSettings::Channel, true},
    {"Timeout", &MonitorSettings::Timeout, true},
    {"ConfigEnabled", &MonitorSettings::ConfigEnabled, true},
    {"LocalNetworkEnabled", &MonitorSettings::LocalNetworkEnabled, true},
    {"Provider", &MonitorSettings::Provider, true},
    {"HTTPTunnelProxyEnabled", &MonitorSettings::HTTPTunnelProxyEnabled, true},
    {"HTTPTunnelURL", &MonitorSettings::HTTPTunnelURL, true},
    {"HTTPTunnelProxyHost", &MonitorSettings::HTTPTunnelProxyHost, true},
    {"HTTPTunnelProxyPort", &MonitorSettings::HTTPTunnelProxyPort, true},
    {"HTTPTunnelProxyUser", &MonitorSettings::HTTPTunnelProxyUser, true},
    {"HTTPTunnelProxyPass", &MonitorSettings::HTTPTunnelProxyPass, true},
    {"HTTPTunnelUserName", &MonitorSettings::HTTPTunnelUserName, true},
    {"HTTPTunnelPassword", &MonitorSettings::HTTPTunnelPassword, true},
    {"HTTPTunnelProtocolVersion", &MonitorSettings::HTTPTunnelProtocolVersion, true},
};

// Text ends with its colon, which keeps any switch from being a prefix of another; what follows
// the colon is the value.
struct Switch {
  std::string_view Text;
  Member Setting;
};

// Tested in this order; the first that matches wins.
constexpr Switch kSwitches[] = {
    {"/server:", &MonitorSettings::Server},
    {"/port:", &MonitorSettings::Port},
    {"/login:", &MonitorSettings::Login},
    {"/channel:", &MonitorSettings::Channel},
    {"/timeout:", &MonitorSettings::Timeout},
    {"/provider:", &MonitorSettings::Provider},
    {"/httptunnelurl:", &MonitorSettings::HTTPTunnelURL},
    {"/httptunnelproxyenabled:", &MonitorSettings::HTTPTunnelProxyEnabled},
    {"/httptunnelproxyhost:", &MonitorSettings::HTTPTunnelProxyHost},
    {"/httptunnelproxyport:", &MonitorSettings::HTTPTunnelProxyPort},
    {"/httptunnelproxyuser:", &MonitorSettings::HTTPTunnelProxyUser},
    {"/httptunnelproxypass:", &MonitorSettings::HTTPTunnelProxyPass},
    {"/httptunnelusername:", &MonitorSettings::HTTPTunnelUserName},
    {"/httptunnelpassword:", &MonitorSettings::HTTPTunnelPassword},
    {"/httptunnelprotocolversion:", &MonitorSettings::HTTPTunnelProtocolVersion},
    {"/servicename:", &MonitorSettings::ServiceName},
    {"/configenabled:", &MonitorSettings::ConfigEnabled},
    {"/localnetworkenabled:", &MonitorSettings::LocalNetworkEnabled},
    {"/file:", &MonitorSettings::LogFile},
    {"/errorsfile:", &MonitorSettings::ErrorsFile},
    {"/systemcode:", &MonitorSettings::SystemCode},
    {"/console:", &MonitorSettings::Console},
};

const char* const kGroup = "48/Login";
const char* const kFile = "/Orvane/Zuzozidi.conf";

// An unset variable reads as empty, so callers handle both cases with one test.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Folds ASCII letters only, so matching does not depend on the process locale.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

// The value of that name (ignoring case) among the login group's entries, or nothing.
const IniEntry* Find(const std::vector<IniEntry>& entries, const char* name) {
  // With duplicate keys the first entry wins. The pointer refers into entries and is valid only as
  // long as that vector is unchanged.
  for (const IniEntry& e : entries)
    if (SameTextAscii(e.Key, name)) return &e;
  return nullptr;
}

}  // namespace

RegistryFiles RegistryFilesFromEnvironment() {
  RegistryFiles files;
  std::string home = Env("XDG_CONFIG_HOME");
  if (home.empty()) home = Env("HOME") + "/.config";
  files.PerUser = home + kFile;
  std::string dirs = Env("XDG_CONFIG_DIRS");
  // Only the first folder of the list is used: "/etc/a:/etc/b" gives "/etc/a". Without a colon
  // find returns npos and substr takes the whole text; an empty first part falls back to /etc/xdg.
  std::string first = dirs.substr(0, dirs.find(':'));
  if (first.empty()) first = "/etc/xdg";
  files.MachineWide = first + kFile;
  return files;
}

void ReadRegistrySettings(MonitorSettings& settings, const RegistryFiles& files) {
  // Clears whatever the caller's object held. The defaults must follow this loop, because Timeout
  // and HTTPTunnelProtocolVersion are rows of the table too. SystemCode is not, so the files
  // cannot change it.
  for (const RegistryValue& v : kRegistryValues) settings.*v.Setting = "";
  settings.Timeout = "15000";
  settings.HTTPTunnelProtocolVersion = "1.1";
  settings.SystemCode = "48";

  // An empty per-user text is a choice and stays, except where it empties a built-in
  // default (Timeout, HTTPTunnelProtocolVersion): there it lets the machine-wide value in.
  std::vector<Member> chosen;
  const std::vector<IniEntry> user = ReadIniFileSection(files.PerUser, kGroup);
  for (const RegistryValue& v : kRegistryValues) {
    const IniEntry* entry = Find(user, v.Name);
    if (entry == nullptr) continue;
    // Has to be read before the assignment below replaces the default. An empty Server in the
    // user's file is recorded in chosen and stays empty; an empty Timeout is not recorded, so a
    // machine-wide 30000 can fill it.
    const bool hadDefault = !(settings.*v.Setting).empty();
    settings.*v.Setting = entry->Value;
    if (!hadDefault) chosen.push_back(v.Setting);
  }

  // A machine-wide file that cannot be read gives nothing, silently.
  const std::vector<IniEntry> machine = ReadIniFileSection(files.MachineWide, kGroup);
  for (const RegistryValue& v : kRegistryValues) {
    // Only members that are still empty qualify, so a built-in default the user's file left alone
    // is kept over a machine-wide value.
    if (!v.MachineWide || !(settings.*v.Setting).empty()) continue;
    if (std::find(chosen.begin(), chosen.end(), v.Setting) != chosen.end()) continue;
    if (const IniEntry* entry = Find(machine, v.Name)) settings.*v.Setting = entry->Value;
  }
}

void ReadRegistrySettings(MonitorSettings& settings) {
  ReadRegistrySettings(settings, RegistryFilesFromEnvironment());
}

// Later arguments overwrite earlier ones: "/port:1" then "/PORT:2" leaves "2". A bare "/port:"
// sets an empty text, and an argument that matches no switch is skipped without a message.
void ReadCommandLine(MonitorSettings& settings, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    for (const Switch& s : kSwitches) {
      if (StartsWithIgnoringCase(arg, s.Text)) {
        settings.*s.Setting = arg.substr(s.Text.size());
        break;
      }
    }
  }
}

// Parses the arguments a second time, in the platform's own encoding, so file names keep the bytes
// the system needs to open them. Both names are replaced even when no switch gave one, so this
// must run after ReadCommandLine, which would otherwise put the converted texts back.
void ReadFileNames(MonitorSettings& settings, const std::vector<std::string>& platformArgs) {
  MonitorSettings given;
  ReadCommandLine(given, platformArgs);
  settings.LogFile = std::move(given.LogFile);
  settings.ErrorsFile = std::move(given.ErrorsFile);
}

// Server, port and system code come as parameters rather than from settings, so a caller can build
// the string for another server with the same remaining options.
std::string BuildConnectionString(const MonitorSettings& settings, const std::string& server,
                                  const std::string& port, const std::string& systemCode,
                                  bool maskPasswords) {
  std::string result;
  auto add = [&result](std::string_view key, const std::string& value) {
    // The separator goes before each pair but the first, so the string has no trailing semicolon.
    // Empty values are still written with their key.
    if (!result.empty()) result += ';';
    result.append(key).append("=").append(QuoteConnectionValue(value));
  };
  // The mask is eight stars whatever the password's length, so the length does not show; an empty
  // password stays empty, which tells that none is set.
  auto secret = [maskPasswords](const std::string& value) {
    return maskPasswords && !value.empty() ? std::string(8, '*') : value;
  };
  add("provider", settings.Provider);
  add("servername", server);
  add("portnumber", port);
  add("systemcode", systemCode);
  add("timeout", settings.Timeout);
  // The length test turns the prefix test into equality ignoring case: "HTTP" matches, "https"
  // does not.
  if (settings.Provider.size() == 4 && StartsWithIgnoringCase(settings.Provider, "http")) {
    add("HTTPTunnelURL", settings.HTTPTunnelURL);
    add("HTTPTunnelUserName", settings.HTTPTunnelUserName);
    add("HTTPTunnelPassword", secret(settings.HTTPTunnelPassword));
    add("HTTPTunnelProtocolVersion", settings.HTTPTunnelProtocolVersion);
    // Compared as text: only "1" adds the proxy entries, so "true" or "01" leaves them out.
    if (settings.HTTPTunnelProxyEnabled == "1") {
      add("HTTPTunnelProxyHost", settings.HTTPTunnelProxyHost);
      add("HTTPTunnelProxyPort", settings.HTTPTunnelProxyPort);
      add("HTTPTunnelProxyUser", settings.HTTPTunnelProxyUser);
      add("HTTPTunnelProxyPass", secret(settings.HTTPTunnelProxyPass));
    }
  }
  return result;
}

}  // namespace ovnet
