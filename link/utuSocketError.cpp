/*
 * Turns Boost error codes into one exception text carrying Windows socket error numbers, whatever
 * the platform's own errno values are. The error's category decides the path: end of stream and
 * failed lookups get fixed numbers, system errors go through the errno table, and whatever is left
 * keeps its own number and message. Both raising functions end by throwing, so callers need no
 * return after them.
 */
#include "utuSocketError.h"

#include <boost/asio/error.hpp>
#include <cerrno>
#include <stdexcept>

#include "utuErrorCategory.h"

namespace ovnet::detail {

namespace {

namespace asio = boost::asio;

// Number 0 with a null Description means the table has no entry; test Number before using the
// text.
struct WinSockError {
  int Number;
  const char* Description;
};

// errno values and the Windows socket error each stands for.
WinSockError FromErrno(int e) {
  switch (e) {
    case EINTR:
      return {10004, "Interrupted system call"};
    case EBADF:
    case ENOTSOCK:
      return {10038, "Socket operation on non-socket"};
    case EACCES:
    case EPERM:
      return {10013, "Permission denied"};
    case EFAULT:
      return {10014, "Bad address"};
    case EINVAL:
      return {10022, "Invalid argument"};
    case EMFILE:
    case ENFILE:
      return {10024, "Too many open files"};
    // On Linux EAGAIN has the same value, so it lands here too, and a separate case for it would
    // not compile.
    case EWOULDBLOCK:
      return {10035, "Operation would block"};
    case EINPROGRESS:
      return {10036, "Operation now in progress"};
    case EALREADY:
      return {10037, "Operation already in progress"};
    case EDESTADDRREQ:
      return {10039, "Destination address required"};
    case EMSGSIZE:
      return {10040, "Message too long"};
    case EPROTOTYPE:
      return {10041, "Protocol wrong type for socket"};
    case ENOPROTOOPT:
      return {10042, "Protocol not available"};
    case EPROTONOSUPPORT:
      return {10043, "Protocol not supported"};
    case ESOCKTNOSUPPORT:
      return {10044, "Socket type not supported"};
    case EOPNOTSUPP:
      return {10045, "Operation not supported on socket"};
    case EPFNOSUPPORT:
      return {10046, "Protocol family not supported"};
    case EAFNOSUPPORT:
      return {10047, "Address family not supported by protocol family"};
    case EADDRINUSE:
      return {10048, "Address already in use"};
    case EADDRNOTAVAIL:
      return {10049, "Can't assign requested address"};
    case ENETDOWN:
      return {10050, "Network is down"};
    case ENETUNREACH:
      return {10051, "Network is unreachable"};
    case ENETRESET:
      return {10052, "Network dropped connection on reset"};
    case ECONNABORTED:
      return {10053, "Software caused connection abort"};
    case ECONNRESET:
    // Writing to a connection whose peer has gone gives EPIPE; it shares the number of a reset, so
    // callers see one error for a lost connection.
    case EPIPE:
      return {10054, "Connection reset by peer"};
    case ENOBUFS:
    case ENOMEM:
      return {10055, "No buffer space available"};
    case EISCONN:
      return {10056, "Socket is already connected"};
    case ENOTCONN:
      return {10057, "Socket is not connected"};
    case ESHUTDOWN:
      return {10058, "Can't send after socket shutdown"};
    case ETIMEDOUT:
      return {10060, "Connection timed out"};
    case ECONNREFUSED:
      return {10061, "Connection refused"};
    case ELOOP:
      return {10062, "Too many levels of symbolic links"};
    case ENAMETOOLONG:
      return {10063, "File name too long"};
    case EHOSTDOWN:
      return {10064, "Host is down"};
    case EHOSTUNREACH:
      return {10065, "No route to host"};
    default:
      return {0, nullptr};
  }
}

}  // namespace

void RaiseSocketError(int number, const std::string& description) {
  throw std::runtime_error("Synapse TCP/IP Socket error " + std::to_string(number) + ": " +
                           description);
}

// The order of the tests matters only in that each match throws and so ends the function; the last
// line is reached when none applied.
void RaiseSocketError(const boost::system::error_code& ec) {
  // Asio reports an orderly close by the peer as eof, which is no errno value and would miss the
  // table below.
  if (IsError(ec, asio::error::eof)) RaiseSocketError(10054, "Connection reset by peer");
  // Every failed resolution is "Host not found", also a temporary one: a machine without a
  // name server answers that way for any name.
  if (SameCategory(ec.category(), asio::error::get_netdb_category()))
    RaiseSocketError(11001, "Host not found");
  if (SameCategory(ec.category(), asio::error::get_addrinfo_category())) {
    // The host may be fine here: the port text named a service the system doesn't know, so this
    // one case is kept apart from a failed host lookup.
    if (IsError(ec, asio::error::service_not_found))
      RaiseSocketError(10109, "Class type not found");
    RaiseSocketError(11001, "Host not found");
  }
  // Both categories carry errno values on POSIX systems. ECONNREFUSED, for example, becomes
  // "Synapse TCP/IP Socket error 10061: Connection refused".
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    const WinSockError e = FromErrno(ec.value());
    if (e.Number != 0) RaiseSocketError(e.Number, e.Description);
  }
  // The number here is the code's own, not a Windows one, so it can be small and means something
  // only within its category.
  RaiseSocketError(ec.value(), ec.message());
}

}  // namespace ovnet::detail
