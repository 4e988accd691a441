#pragma once
// The HTTP tunnel link (provider "http"): each frame is the body of one POST to TunnelURL,
// and the answer frame comes back as the response body. Client only.
//
// The link keeps a pool of HTTP clients (acHttp), each with its own connection. Send takes
// the oldest idle client (or makes one), writes the request and queues the client as
// pending; Receive takes the oldest pending client, reads its response and puts the client
// back as idle. So responses to Send come out in the order the requests went in. Execute
// keeps its client to itself and reads the answer to its own request, whatever other
// threads send and receive meanwhile. Send, Receive and Execute may run on several threads
// at once; Lock is held only while a queue or the count changes, never during network
// traffic. The pool never shrinks. The destructor waits until every client is back: each
// Send of a request must be followed by a Receive.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "acuContainers.h"
#include "acuExport.h"
#include "utuLink.h"

namespace ovnet {

namespace detail {
class utHttpClient;
}

// One pooled client: its HTTP client and the numbers of the message it last sent.
class OVNET_API acHttp : public acObject {
 public:
  acHttp();
  // Closes the client's connection.
  ~acHttp() override;

  std::unique_ptr<detail::utHttpClient> Client;
  int32_t RequestSequence = 0;
  int32_t RequestExtra = 0;
};

class OVNET_API utLinkHTTP : public utLinkBasic {
 public:
  utLinkHTTP();
  // Waits until every client is back in the pool, then frees them (closing connections).
  ~utLinkHTTP() override;

  // A new unopened link (the link class registered as "http").
  static std::unique_ptr<utLinkBasic> Create();
  // Server mode: raise "Server mode not supported.".
  static std::unique_ptr<utLinkHTTP> CreateServer(int32_t port);
  static std::unique_ptr<utLinkHTTP> CreateServer(std::string_view address, int32_t port);

  // Server mode: raise "Server mode not supported.".
  void Listen() override;
  std::unique_ptr<utLinkBasic> Accept() override;
  int32_t GetServerTag() const override;
  // Does nothing: the pooled connections stay open.
  void Close() override;
  // POST the message's frame and read the response on the same client: the answer to this
  // request (or its error answer), never one to another caller's Send. Raises as Send.
  std::unique_ptr<mxMessage> Execute(const mxMessage& request) override;
  // POST the message's frame; answers its length. Raises the frame's Code error (before any
  // client is taken) or the connection layer's text (the client is then discarded).
  int32_t Send(const mxMessage& message) override;
  // The answer to the oldest pending request; answers its declared total length. A failed
  // read, a status outside 2xx, a short or foreign body become an error answer (Code 1,
  // MESSAGE, CODE 18) and 0 is answered unless the frame header was read.
  int32_t Receive(std::unique_ptr<mxMessage>& message) override;
  // Read the connection string; no connection is made. Raises "HTTP tunnel URL not
  // specified.", "Server name not specified.", "Port number not specified." or "HTTP tunnel
  // proxy port number not specified."; a value holding a control character (below 0x20, or
  // 0x7F) raises "Invalid character in connection parameter <Key>."; a TLS file that cannot
  // be used raises "Cannot read <Key> file <path>: <reason>.".
  void Open(std::string_view connectionString) override;
  // "http".
  std::string GetProviderName() const override;
  // Empty.
  std::string GetPeerAddress() const override;
  // The connection the last request's POST made (zeros when it reused one).
  utLinkTiming LastTiming() const override;

  // From another thread: shut down the connections of the clients in use or pending, so that
  // every wait on them ends at once (their operations end with an error answer or raise). A
  // connection still being made runs to its own time limit. Idle clients are left alone.
  void Interrupt();

  // Clients created and not yet freed (pending, idle or in use).
  int32_t GetClientCount() const;
  // Clients waiting in the idle queue.
  int32_t GetIdleCount() const;

  std::string TunnelURL;
  std::string ServerName;
  std::string PortNumber;
  std::string SystemCode;
  std::string ProxyHost;
  std::string ProxyPort;
  std::string ProxyUser;
  std::string ProxyPass;
  std::string TunnelUserName;
  std::string TunnelPassword;
  std::string ProtocolVersion = "1.0";
  // TLS: the authorities trusted instead of the system's store, the client certificate and
  // its key (PEM files); empty = none.
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;

 private:
  // A client for one operation, configured from the link's fields.
  std::unique_ptr<acHttp> AcquireClient();
  // Write the frame of message on a client; answers the client, which now awaits its
  // response. Raises the connection layer's text (the client is then discarded).
  std::unique_ptr<acHttp> Post(std::string frame, const mxMessage& message);
  // Read the client's response into message, then put the client back as idle; answers the
  // frame's declared total length, or 0 for an error answer made before it was read.
  int32_t ReadAnswer(std::unique_ptr<acHttp> client, std::unique_ptr<mxMessage>& message);
  // Put the client back as idle (after Reset).
  void ReturnIdle(std::unique_ptr<acHttp> client);
  // Free a client whose Send failed.
  void Discard(std::unique_ptr<acHttp> client);
  // Hand a client back to the pool (idle when given, else freed), waking the destructor.
  void HandBack(std::unique_ptr<acHttp> idle);

  acObjectQueue PendingClients{true};
  std::counting_semaphore<2147483647> PendingSignal{0};
  mutable std::mutex Lock;
  std::condition_variable Returned;  // a client went idle or was freed
  acObjectQueue IdleClients{true};
  int32_t ClientCount = 0;
  std::vector<acHttp*> inFlight_;  // clients taken out of IdleClients, for Interrupt; by Lock
  utLinkTiming lastTiming_;        // guarded by Lock
};

}  // namespace ovnet
