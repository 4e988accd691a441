// Opens a session over TCP, looks a use case up, sends one request built in code and prints
// the fields of the answer.
//
//   session_example <server> <port> [use case code] [service code]
//
// Try it against the simulator: ovnetsim --port 5345 & session_example 127.0.0.1 5345

#include <ovnet/acuText.h>
#include <ovnet/ovuSession.h>
#include <ovnet/utuLinkSock.h>
#include <ovnet/utuStartup.h>
#include <ovnet/utuSysUtils.h>

#include <exception>
#include <iostream>
#include <string>

namespace {

// Print a field and its children, one "name = text" line each, indented by depth. Texts
// inside the library are Windows-1252; InternalToConsole converts them for the terminal.
void PrintField(const ovnet::utField& field, int depth) {
  std::cout << std::string(depth * 2, ' ') << ovnet::InternalToConsole(field.Name()) << " = "
            << ovnet::InternalToConsole(field.AsText()) << '\n';
  for (const ovnet::utField& child : field.Children()) PrintField(child, depth + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: session_example <server> <port> [use case code] [service code]\n";
    return 2;
  }
  const std::string useCase = argc > 3 ? argv[3] : "12";
  const int service = argc > 4 ? std::stoi(argv[4]) : 10;
  try {
    // Every program registers the links it wants before it opens a session.
    ovnet::StartUp({{"tcp/ip", &ovnet::utLinkSock::Create}});

    const std::string connection = "ServerName=" + ovnet::QuoteConnectionValue(argv[1]) +
                                   ";PortNumber=" + ovnet::QuoteConnectionValue(argv[2]) +
                                   ";SystemCode=EXEMPLO;UserName=ana;Password=segredo";
    auto session = ovnet::ovSession::Create(connection, true);
    const int32_t useCaseId = session->FindUseCase(useCase);

    auto request = ovnet::mxRequestMessage::Create(service, useCaseId, 0);
    request->Root().AddField("NOME").SetAsText("Ana");
    request->Root().AddField("IDADE").SetAsInteger(30);
    std::unique_ptr<ovnet::mxMessage> answer = session->Execute(*request, true);

    std::cout << "answer code " << answer->Code << '\n';
    for (const ovnet::utField& field : answer->Root().Children()) PrintField(field, 0);

    session->EndUseCase(useCaseId);
    session->Close();
    return 0;
  } catch (const ovnet::ucException& e) {
    std::cerr << "server error " << e.ErrorCode << ": " << ovnet::InternalToConsole(e.what())
              << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << ovnet::InternalToConsole(e.what()) << '\n';
    return 1;
  }
}
