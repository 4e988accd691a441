// Reads an XML request file and sends it to a use case through the HTTP tunnel: the session
// opens the "http" link, which posts every frame to the tunnel's URL. Prints the answer as
// XML.
//
//   tunnel_example <tunnel URL> <server> <port> <request.xml> [use case code] [service code]
//
// Server and port name the application server behind the tunnel. Try it against the
// simulator's tunnel front:
//   ovnetsim --port 5345 --http-port 8080 &
//   tunnel_example http://127.0.0.1:8080/ 127.0.0.1 5345 pedido.xml

#include <ovnet/acuPlatform.h>
#include <ovnet/acuText.h>
#include <ovnet/ovuSession.h>
#include <ovnet/utuLinkHTTP.h>
#include <ovnet/utuStartup.h>
#include <ovnet/utuSysUtils.h>

#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: tunnel_example <tunnel URL> <server> <port> <request.xml> "
                 "[use case code] [service code]\n";
    return 2;
  }
  const std::string useCase = argc > 5 ? argv[5] : "12";
  const int service = argc > 6 ? std::stoi(argv[6]) : 10;
  try {
    ovnet::StartUp({{"http", &ovnet::utLinkHTTP::Create}});

    const std::string connection =
        "Provider=http;HTTPTunnelURL=" + ovnet::QuoteConnectionValue(argv[1]) +
        ";ServerName=" + ovnet::QuoteConnectionValue(argv[2]) +
        ";PortNumber=" + ovnet::QuoteConnectionValue(argv[3]) +
        ";SystemCode=EXEMPLO;UserName=ana;Password=segredo;TimeOut=15000";
    auto session = ovnet::ovSession::Create(connection, true);
    const int32_t useCaseId = session->FindUseCase(useCase);

    // The request's root takes the document element's name; its attributes and children
    // become the request's. DecodeUserFile accepts UTF-8 (with or without a mark) and
    // Windows-1252 files.
    auto request = ovnet::mxRequestMessage::Create(service, useCaseId, 0);
    request->Root().LoadXML(ovnet::DecodeUserFile(ovnet::ReadFileBytes(argv[4])), false);
    std::unique_ptr<ovnet::mxMessage> answer = session->Execute(*request, true);

    std::cout << ovnet::InternalToConsole(answer->Root().GetXML(
                     ovnet::xoIndent | ovnet::xoNoDeclaration, ovnet::xdLatin1))
              << '\n';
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
