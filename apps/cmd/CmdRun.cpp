/*
 * Performs one request against a server and turns the outcome into printed lines and an exit code.
 * RunOvnetCmd reads the settings, opens a session with the string from CmdConnectionString, and
 * carries the id that FindUseCase answers through the request to EndUseCase. Errors are held
 * rather than reported where they occur, so that cleanup and the closing delay come first. The
 * result line is printed last, with or without an error.
 */
#include "CmdRun.h"

#include <exception>
#include <memory>
#include <optional>

#include "AddRequestFields.h"
#include "ConsoleRun.h"
#include "ParameterList.h"
#include "ProgramInfo.h"
#include "acuPlatform.h"
#include "acuText.h"
#include "ovuSession.h"
#include "utuSysUtils.h"

namespace ovnet {

namespace {

// The lines of the answer's Retorno field: one "name : text" per child, or its own text.
void PrintRetorno(const mxMessage& answer) {
  // Printed before the field is looked up, so the heading stands alone when the answer has no
  // Retorno.
  PrintLine("RETORNO:");
  const utField* retorno = answer.Root().FindField("Retorno");
  if (retorno == nullptr) return;
  if (!retorno->HasFields()) {
    PrintLine(retorno->AsText());
    return;
  }
  // Goes one level deep: the children of a child get no line of their own.
  for (const utField& child : retorno->Children()) PrintLine(child.Name() + " : " + child.AsText());
}

}  // namespace

std::string CmdConnectionString(const RunSettings& settings) {
  // The result carries the password, so it must not reach the printed output.
  return "Channel=" + QuoteConnectionValue(settings.Channel) +
         ";ServerName=" + QuoteConnectionValue(settings.ServerName) +
         ";PortNumber=" + QuoteConnectionValue(settings.PortNumber) +
         ";SystemCode=" + QuoteConnectionValue(settings.SystemCode) +
         ";UserName=" + QuoteConnectionValue(settings.UserName) +
         ";Password=" + QuoteConnectionValue(settings.Password) +
         ";AuditContext=" + QuoteConnectionValue(settings.AuditContext);
}

std::string CmdHelp() {
  // A raw literal: its line breaks and indentation are part of the text.
  return R"(Usage: ovnetcmd /svr:<Server Name> /pt:<Port Number> /s:<System Code> /u:<User Name>
                /p:<Password> /uc:<Use Case Code> /svc:<Service Code> [/chn:<Channel>]
                [/ac:<Audit Context>] [/cs:1] [/dla:<seconds>] [/dld:<seconds>]
                [/XMLFile:<file>] [/<FIELD>:<value> ...]
       ovnetcmd --help | --version
Logs in, looks the use case up, sends one request, prints the request and the answer
as XML, ends the use case and logs out.
  /svr:<name>        server name or address (required)
  /pt:<port>         port number (required)
  /s:<code>          system code (required)
  /u:<name>          user name (required)
  /p:<password>      password, never printed (empty when absent)
  /uc:<code>         use-case code, an integer (required)
  /svc:<service>     service: an integer is the service code, any other text is sent
                     as the signal name with code 0 (required)
  /chn:<channel>     channel
  /ac:<context>      audit context
  /cs:1              request field names keep their case (else they are upper-cased)
  /dla:<seconds>     seconds to wait before connecting
  /dld:<seconds>     seconds to wait at the end, also after a failure
  /XMLFile:<file>    an XML file whose fields are added to the request
  /<FIELD>:<value>   any other name becomes a request field
  --help             print this text
  --version          print the name and version
Names ignore case; a switch without a value (/p) removes that parameter.
)" + ConsoleHelpTail("ovnetcmd");
}

int RunOvnetCmd(std::string_view programPath, const std::vector<std::string>& args) {
  // Stays 6 until Execute has returned an answer; the usage exit below answers it too.
  int exitCode = 6;
  // Carries a failure out of the catch blocks so that it can be reported after the second delay.
  std::exception_ptr error;
  // Set once the first delay is over: from then on the second delay always follows.
  std::optional<int32_t> delayAfter;
  try {
    std::optional<ParameterList> params = LoadParameters(programPath, args);
    // Leaves while delayAfter is still empty, so a run that only shows its usage never waits.
    if (!params) {
      PrintLine(UsageLine(ExtractFileName(programPath)));
      PrintLine(ResultLine(exitCode));
      return exitCode;
    }
    const RunSettings settings = ReadRunSettings(*params);
    if (settings.DelayBefore > 0) {
      PrintLine("Aplicando delay de " + std::to_string(settings.DelayBefore) +
                " segundos antes de executar...");
      SleepSeconds(settings.DelayBefore);
    }
    // Assigned only here: if reading the settings raises, it stays empty and the run ends without
    // a wait.
    delayAfter = settings.DelayAfter;

    std::unique_ptr<ovSession> session = ovSession::Create(CmdConnectionString(settings), true);
    PrintLine("Executando caso de uso codigo: " + std::to_string(settings.UseCaseCode));
    const int32_t useCaseId = session->FindUseCase(std::to_string(settings.UseCaseCode));

    auto request = mxRequestMessage::Create(settings.ServiceCode, useCaseId, 0);
    // The inner try lets a failed request go on to EndUseCase and Close. A failure before it, such
    // as in FindUseCase, jumps to the outer catch and skips both.
    try {
      AddRequestFields(*params, kCmdReservedKeys, settings.CaseSensitiveNames, request->Root());
      request->SetSignalName(settings.SignalName);
      // The escapes are the single Latin-1 bytes of the two accented letters; the second one ends
      // at the "o" because that is no hexadecimal digit.
      PrintMessageXml("XML da requisi\xE7\xE3o:", *request);
      std::unique_ptr<mxMessage> answer = session->Execute(*request, true);
      // Set before the answer is printed: if printing raises, ReportRunError is given the error
      // with 0, not 6.
      exitCode = 0;
      PrintMessageXml("XML do retorno:", *answer);
      PrintRetorno(*answer);
    } catch (const std::exception&) {
      error = std::current_exception();
    }
    // The use case is ended and the session logged out however the request went; an error
    // here skips the rest and is the one reported.
    request.reset();
    try {
      session->EndUseCase(useCaseId);
      session->Close();
    } catch (const std::exception&) {
      error = std::current_exception();
    }
  } catch (const std::exception&) {
    error = std::current_exception();
  }

  // The wait comes before the error text: with /dld:5 a failed run shows the delay notice, pauses
  // five seconds and only then reports its error.
  if (delayAfter && *delayAfter > 0) {
    PrintLine("Aplicando delay de " + std::to_string(*delayAfter) + " segundos apos executar...");
    SleepSeconds(*delayAfter);
  }
  if (error) ReportRunError(error, exitCode);
  PrintLine(ResultLine(exitCode));
  return exitCode;
}

}  // namespace ovnet
