#include "SendRun.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include "AddRequestFields.h"
#include "ConsoleRun.h"
#include "ProgramInfo.h"
#include "acuPlatform.h"
#include "acuStrings.h"
#include "acuText.h"
#include "ovuSession.h"
#include "utuSysUtils.h"

namespace ovnet {

namespace {

const Parameter& Require(const ParameterList& params, std::string_view key, const char* message) {
  const Parameter* entry = params.Find(key);
  if (entry == nullptr) throw std::runtime_error(message);
  return *entry;
}

}  // namespace

SendSettings ReadSendSettings(const ParameterList& params) {
  SendSettings settings;
  settings.ServerName = Require(params, "SVR", "Servidor nao informado.").Value;
  settings.PortNumber = Require(params, "PT", "Porta nao informada.").Value;
  const Parameter& ucid = Require(params, "UCID", "ID do caso de uso n\xE3o informado.");
  const std::optional<int32_t> useCaseId = TryStrToInt(ucid.Value);
  if (!useCaseId) throw std::runtime_error("ID do caso de uso n\xE3o num\xE9rico.");
  settings.UseCaseId = *useCaseId;
  if (const Parameter* snd = params.Find("SND"))
    settings.Extra = TryStrToInt(snd->Value).value_or(0);
  const Parameter& svc = Require(params, "SVC",
                                 "C\xF3"
                                 "digo de servi\xE7o n\xE3o informado.");
  if (const std::optional<int32_t> code = TryStrToInt(svc.Value)) {
    settings.ServiceCode = *code;
  } else {
    settings.SignalName = svc.Value;
  }
  return settings;
}

std::string SendUsageLine(std::string_view programFileName) {
  return "Uso: " + std::string(programFileName) +
         " /svr:<Server Name> /pt:<Port Number> /ucid:<Use Case ID> /svc:<Service Code>"
         " /XMLFile:<XML File Name>";
}

std::string SendConnectionString(const SendSettings& settings) {
  return "ServerName=" + QuoteConnectionValue(settings.ServerName) +
         ";PortNumber=" + QuoteConnectionValue(settings.PortNumber) + ";SystemCode=;UserName=";
}

std::string SendHelp() {
  return R"(Usage: ovnetsend /svr:<Server Name> /pt:<Port Number> /ucid:<Use Case ID>
                 /svc:<Service Code> [/snd:<Extra>] [/XMLFile:<XML File Name>]
                 [/<field>:<value> ...]
       ovnetsend --help | --version
Sends one request to a use case that is already running, without logging in, and
prints the request and the answer as XML.
  /svr:<name>        server name or address (required)
  /pt:<port>         port number (required)
  /ucid:<id>         the running use case's identifier, an integer (required)
  /svc:<service>     service code, or a signal name as for ovnetcmd (required)
  /snd:<extra>       the request's Extra number (0 when absent or not an integer)
  /XMLFile:<file>    an XML file loaded into the request
  /<field>:<value>   any other name becomes a request field and keeps its case
  --help             print this text
  --version          print the name and version
)" + ConsoleHelpTail("ovnetsend");
}

int RunOvnetSend(std::string_view programPath, const std::vector<std::string>& args) {
  int exitCode = 6;
  try {
    std::optional<ParameterList> params = LoadParameters(programPath, args);
    if (!params) {
      PrintLine(SendUsageLine(ExtractFileName(programPath)));
    } else {
      const SendSettings settings = ReadSendSettings(*params);
      // Declared before the request so that the request is freed first.
      std::unique_ptr<ovSession> session = ovSession::Create(SendConnectionString(settings), false);
      auto request =
          mxRequestMessage::Create(settings.ServiceCode, settings.UseCaseId, settings.Extra);
      AddRequestFields(*params, kSendReservedKeys, true, request->Root());
      request->SetSignalName(settings.SignalName);
      PrintMessageXml("XML da requisi\xE7\xE3o:", *request);
      std::unique_ptr<mxMessage> answer = session->Execute(*request, true);
      exitCode = 0;
      PrintMessageXml("XML do retorno:", *answer);
    }
  } catch (const std::exception&) {
    ReportRunError(std::current_exception(), exitCode);
  }
  PrintLine(ResultLine(exitCode));
  return exitCode;
}

}  // namespace ovnet
