/*
 * Turns the loose parameter list into typed settings for one run. ReadRunSettings reads the
 * parameters through three helpers: Required throws when the entry is absent, while Optional and
 * OptionalInteger fall back to an empty text or 0. The order of the calls decides which message a
 * run with several missing parameters reports.
 */
#include "RunSettings.h"

#include <stdexcept>

#include "acuStrings.h"

namespace ovnet {

namespace {

// The value of a parameter that must be present (an empty value passes).
const std::string& Required(const ParameterList& params, std::string_view name,
                            const char* message) {
  const Parameter* p = params.Find(name);
  if (p == nullptr) throw std::runtime_error(message);
  return p->Value;
}

std::string Optional(const ParameterList& params, std::string_view name) {
  const Parameter* p = params.Find(name);
  return p != nullptr ? p->Value : std::string();
}

int32_t OptionalInteger(const ParameterList& params, std::string_view name) {
  const Parameter* p = params.Find(name);
  // Absent and non-numeric values both give 0, so a mistyped delay raises no error.
  return p != nullptr ? TryStrToInt(p->Value).value_or(0) : 0;
}

}  // namespace

RunSettings ReadRunSettings(const ParameterList& params) {
  RunSettings s;
  s.Channel = Optional(params, "CHN");
  s.ServerName = Required(params, "SVR", "Servidor nao informado.");
  s.PortNumber = Required(params, "PT", "Porta nao informada.");
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the "d"
  // would be read as part of "\xF3".
  s.SystemCode = Required(params, "S",
                          "C\xF3"
                          "digo de sistema nao informado.");
  s.UserName = Required(params, "U", "Usu\xE1rio nao informado.");
  s.Password = Optional(params, "P");
  s.AuditContext = Optional(params, "AC");
  // Presence alone counts: "/CS:0" turns this on as well.
  s.CaseSensitiveNames = params.Has("CS");
  s.DelayBefore = OptionalInteger(params, "DLA");
  s.DelayAfter = OptionalInteger(params, "DLD");

  const std::string& useCase = Required(params, "UC",
                                        "C\xF3"
                                        "digo do caso de uso n\xE3o informado.");
  // A use-case code that is not a number reports the service-code text, as it always has.
  const auto code = TryStrToInt(useCase);
  if (!code)
    throw std::runtime_error(
        "C\xF3"
        "digo de servi\xE7o n\xE3o num\xE9rico.");
  s.UseCaseCode = *code;

  const std::string& service = Required(params, "SVC",
                                        "C\xF3"
                                        "digo de servi\xE7o n\xE3o informado.");
  // "12" gives ServiceCode 12 and leaves SignalName empty; "Start" gives ServiceCode 0 and
  // SignalName "Start".
  if (const auto number = TryStrToInt(service)) {
    s.ServiceCode = *number;
  } else {
    s.ServiceCode = 0;
    s.SignalName = service;
  }
  return s;
}

std::string UsageLine(std::string_view programFileName) {
  std::string line = "Uso: ";
  line.append(programFileName);
  line +=
      " /chn:<Channel Name> /svr:<Server Name> /pt:<Port Number> /s:<System Code> "
      "/u:<User Name> /p:<Password> /uc:<Use Case Code> /svc:<Service Code> "
      "/ac:<Audit Context> [outros parametros especificos para o caso de uso]";
  return line;
}

}  // namespace ovnet
