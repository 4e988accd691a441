#include "MonitorSettings.h"

#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "acuText.h"
#include "utuSysUtils.h"

namespace ovnet {

namespace {

using Member = std::string MonitorSettings::*;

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

const char* const kGroup = "48/Login/";
const char* const kFile = "/Orvane/Zuzozidi.conf";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

// One settings file opened by its own path, without the fall-backs a QSettings made from an
// organisation name would add; the key of each value of the login group by its lower-case
// name, so that names match ignoring case as in the registry.
class LoginGroup {
 public:
  explicit LoginGroup(const std::string& path)
      : exists_(QFileInfo(QString::fromStdString(path)).isFile()),
        store_(QString::fromStdString(path), QSettings::IniFormat) {
    store_.setFallbacksEnabled(false);
    if (!exists_) return;
    const QString group = QString::fromLatin1(kGroup);
    for (const QString& key : store_.allKeys()) {
      if (key.startsWith(group, Qt::CaseInsensitive) && key.indexOf('/', group.size()) < 0)
        keys_.append(key);
    }
  }

  bool Exists() const { return exists_; }
  bool Readable() const { return store_.status() == QSettings::NoError; }

  // The key holding the value, or an empty text when there is none.
  QString KeyOf(const char* name) const {
    const QString wanted = QString::fromLatin1(kGroup) + QString::fromLatin1(name);
    for (const QString& key : keys_)
      if (key.compare(wanted, Qt::CaseInsensitive) == 0) return key;
    return {};
  }

  // The value as one text; false when it is a list or any other kind of value.
  bool Text(const QString& key, std::string& text) const {
    const QVariant value = store_.value(key);
    if (value.typeId() != QMetaType::QString) return false;
    text = Utf8ToCp1252(value.toString().toStdString());
    return true;
  }

 private:
  bool exists_;
  QSettings store_;
  QStringList keys_;
};

}  // namespace

RegistryFiles RegistryFilesFromEnvironment() {
  RegistryFiles files;
  std::string home = Env("XDG_CONFIG_HOME");
  if (home.empty()) home = Env("HOME") + "/.config";
  files.PerUser = home + kFile;
  std::string dirs = Env("XDG_CONFIG_DIRS");
  std::string first = dirs.substr(0, dirs.find(':'));
  if (first.empty()) first = "/etc/xdg";
  files.MachineWide = first + kFile;
  return files;
}

void ReadRegistrySettings(MonitorSettings& settings, const RegistryFiles& files) {
  for (const RegistryValue& v : kRegistryValues) settings.*v.Setting = "";
  settings.Timeout = "15000";
  settings.HTTPTunnelProtocolVersion = "1.1";
  settings.SystemCode = "48";

  // An empty per-user text is a choice and stays, except where it empties a built-in
  // default (Timeout, HTTPTunnelProtocolVersion): there it lets the machine-wide value in.
  std::vector<Member> chosen;
  if (LoginGroup user(files.PerUser); user.Exists()) {
    for (const RegistryValue& v : kRegistryValues) {
      const QString key = user.KeyOf(v.Name);
      std::string text;
      // A value that is not one text counts as absent.
      if (key.isEmpty() || !user.Text(key, text)) continue;
      const bool hadDefault = !(settings.*v.Setting).empty();
      settings.*v.Setting = std::move(text);
      if (!hadDefault) chosen.push_back(v.Setting);
    }
  }

  // Any failure ends the machine-wide reading silently, keeping what was read so far.
  try {
    LoginGroup machine(files.MachineWide);
    if (!machine.Exists() || !machine.Readable()) return;
    for (const RegistryValue& v : kRegistryValues) {
      if (!v.MachineWide || !(settings.*v.Setting).empty()) continue;
      if (std::find(chosen.begin(), chosen.end(), v.Setting) != chosen.end()) continue;
      const QString key = machine.KeyOf(v.Name);
      if (key.isEmpty()) continue;
      std::string text;
      if (!machine.Text(key, text)) return;
      settings.*v.Setting = std::move(text);
    }
  } catch (...) {
  }
}

void ReadRegistrySettings(MonitorSettings& settings) {
  ReadRegistrySettings(settings, RegistryFilesFromEnvironment());
}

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

std::string BuildConnectionString(const MonitorSettings& settings, const std::string& server,
                                  const std::string& port, const std::string& systemCode,
                                  bool maskPasswords) {
  std::string result;
  auto add = [&result](std::string_view key, const std::string& value) {
    if (!result.empty()) result += ';';
    result.append(key).append("=").append(QuoteConnectionValue(value));
  };
  auto secret = [maskPasswords](const std::string& value) {
    return maskPasswords && !value.empty() ? std::string(8, '*') : value;
  };
  add("provider", settings.Provider);
  add("servername", server);
  add("portnumber", port);
  add("systemcode", systemCode);
  add("timeout", settings.Timeout);
  if (settings.Provider.size() == 4 && StartsWithIgnoringCase(settings.Provider, "http")) {
    add("HTTPTunnelURL", settings.HTTPTunnelURL);
    add("HTTPTunnelUserName", settings.HTTPTunnelUserName);
    add("HTTPTunnelPassword", secret(settings.HTTPTunnelPassword));
    add("HTTPTunnelProtocolVersion", settings.HTTPTunnelProtocolVersion);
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
