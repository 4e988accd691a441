#pragma once
// A conversation with the application server through one link, which the session owns.
// Used by one thread at a time; every exchange blocks until the answer or a failure.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "acuExport.h"
#include "utuLink.h"
#include "utuMessage.h"

namespace ovnet {

namespace detail {
struct LoginKeys;
}

// An error the server reported (answer Code 1 or 2), with its error code (0 when none).
class OVNET_API ucException : public std::runtime_error {
 public:
  ucException(const std::string& message, int32_t errorCode)
      : std::runtime_error(message), ErrorCode(errorCode) {}
  int32_t ErrorCode;
};

class OVNET_API ovSession : public acObject {
 public:
  ovSession() = default;
  // Destruction releases the link and sends nothing (no logout).
  ~ovSession() override;
  ovSession(const ovSession&) = delete;
  ovSession& operator=(const ovSession&) = delete;

  // A new session opened with the connection string (logged in when login); the error of
  // Open propagates and no session remains.
  static std::unique_ptr<ovSession> Create(std::string_view connectionString, bool login);

  // Create and configure the link of the string's provider and, with login, log in.
  void Open(std::string_view connectionString, bool login);
  // Log in with the login keys of the string given to Open; Context() becomes the answer's
  // UCID. Raises "Session is not opened." when closed; a failed login (a missing key too)
  // releases the link, as in Open.
  void Login();
  // Send a request and answer its answer (checked with CheckAnswer when check).
  std::unique_ptr<mxMessage> Execute(const mxMessage& request, bool check);
  // Look a use case up by its code; answers the use case's identifier.
  int32_t FindUseCase(std::string_view useCaseCode);
  // End the use case with that identifier.
  void EndUseCase(int32_t useCaseId);
  // Log out when logged in, keeping the link (Context() becomes 0); nothing otherwise. A
  // refused logout raises and leaves the session logged in.
  void Logout();
  // Log out when logged in and release the link; nothing when not logged in.
  void Close();
  // Return for a success answer; raise ucException for Code 1 or 2.
  static void CheckAnswer(const mxMessage& answer);
  // Opened := false and free the link.
  void ReleaseLink();

  bool Opened() const { return opened_; }
  int32_t Context() const { return context_; }
  utLinkBasic* Link() const { return link_.get(); }

 private:
  // Log in with keys; a failure releases the link.
  void LogIn(const detail::LoginKeys& keys);

  std::unique_ptr<utLinkBasic> link_;
  std::string connectionString_;  // Login reads its keys
  bool opened_ = false;
  int32_t context_ = 0;
};

}  // namespace ovnet
