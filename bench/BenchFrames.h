#pragma once
// Frame reading for the benchmarks' own raw Asio clients and servers: the header, then the
// rest its total declares, with no checks beyond that (the peers are our own).

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <string_view>

#include "utuFrame.h"

namespace ovnet::bench {

// Read one frame into buffer; false when the peer ended or the read failed.
inline boost::asio::awaitable<bool> ReadFrameAsync(boost::asio::ip::tcp::socket& socket,
                                                   std::string& buffer) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  buffer.resize(kFrameHeaderSize);
  co_await asio::async_read(socket, asio::buffer(buffer),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  const size_t total = ParseHeaderNumber(std::string_view(buffer).substr(4, 10));
  if (total < kFrameHeaderSize) co_return false;
  buffer.resize(total);
  co_await asio::async_read(
      socket, asio::buffer(buffer.data() + kFrameHeaderSize, total - kFrameHeaderSize),
      asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// The same with blocking reads; raises Boost.System's error when the read fails.
inline void ReadFrame(boost::asio::ip::tcp::socket& socket, std::string& buffer) {
  namespace asio = boost::asio;
  buffer.resize(kFrameHeaderSize);
  asio::read(socket, asio::buffer(buffer));
  const size_t total = ParseHeaderNumber(std::string_view(buffer).substr(4, 10));
  if (total <= kFrameHeaderSize) return;
  buffer.resize(total);
  asio::read(socket, asio::buffer(buffer.data() + kFrameHeaderSize, total - kFrameHeaderSize));
}

}  // namespace ovnet::bench
