/*
 * Turns connection settings into TCP endpoints and endpoints back into text. A numeric address and
 * port are answered at once; other names go to the system resolver, on the caller's thread without
 * a limit or on a detached thread with one. Caller and thread meet only in a shared, locked result
 * record.
 */
#include "utuResolve.h"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "acuStrings.h"
#include "utuSocketError.h"
#include "utuSysUtils.h"

namespace ovnet::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

TcpTarget ReadTcpTarget(std::string_view connectionString) {
  TcpTarget target;
  if (!GetConnectionParam(connectionString, "ServerName", target.Host, false))
    throw std::runtime_error("Server name not specified.");
  if (!GetConnectionParam(connectionString, "PortNumber", target.Port, false)) target.Port = "5345";
  // A name that was found but is empty raises socket error 11001, not the text for a missing one.
  if (target.Host.empty()) RaiseSocketError(asio::error::host_not_found);
  return target;
}

std::optional<tcp::resolver::results_type> NumericEndpoints(const std::string& host,
                                                            const std::string& port) {
  error_code notNumeric;
  const asio::ip::address address = asio::ip::make_address(host, notNumeric);
  const std::optional<int32_t> number = TryStrToInt(port);
  // Digits only, 0 to 65535: "5345" passes, while "-1", "70000" or a service name such as "http"
  // goes to the resolver.
  if (notNumeric || !number || *number < 0 || *number > 65535 ||
      port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return tcp::resolver::results_type::create(tcp::endpoint(address, static_cast<uint16_t>(*number)),
                                             host, port);
}

tcp::resolver::results_type ResolveWithin(const std::string& host, const std::string& port,
                                          int32_t ms, error_code& ec) {
  ec.clear();
  if (std::optional<tcp::resolver::results_type> numeric = NumericEndpoints(host, port))
    return *std::move(numeric);
  struct Lookup {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    error_code Result;
    tcp::resolver::results_type Endpoints;
  };
  // Shared ownership: after a timeout the detached thread still writes here, so the record must
  // outlive this call. For the same reason the lambda copies host and port.
  auto lookup = std::make_shared<Lookup>();
  auto run = [lookup, host, port] {
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code e;
    tcp::resolver::results_type endpoints = resolver.resolve(host, port, e);
    // Locked only after the lookup ends; held during it, the lock would keep the waiting caller
    // from returning at its limit.
    std::lock_guard lock(lookup->Lock);
    lookup->Result = e;
    lookup->Endpoints = std::move(endpoints);
    lookup->Finished = true;
    lookup->Done.notify_all();
  };
  if (ms < 0) {
    run();
  } else {
    std::thread(run).detach();
    std::unique_lock lock(lookup->Lock);
    if (!lookup->Done.wait_for(lock, std::chrono::milliseconds(ms),
                               [&] { return lookup->Finished; })) {
      ec = asio::error::timed_out;
      return {};
    }
  }
  // Finished is set by now and the lookup writes nothing afterwards, so these reads need no lock.
  ec = lookup->Result;
  return lookup->Endpoints;
}

std::string AddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const std::string address = AddressText(endpoint.address());
  const std::string port = std::to_string(endpoint.port());
  // Brackets keep the port apart from the address's own colons: [::1]:5345.
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + port;
  return address + ":" + port;
}

}  // namespace ovnet::detail
