#pragma once
// Asio's own error categories (end of stream, name lookup, TLS) are objects of each module that
// compiled Asio in, and Boost compares such categories by address. The shared libraries hide
// their copies, so an error code made in one library (the asynchronous session's sockets) and
// tested in another (the links' error texts) is compared by the category's name. Not installed.

#include <boost/system/error_code.hpp>
#include <cstring>

namespace ovnet::detail {

// Whether category is expected, possibly another module's copy of it.
inline bool SameCategory(const boost::system::error_category& category,
                         const boost::system::error_category& expected) noexcept {
  return category == expected || std::strcmp(category.name(), expected.name()) == 0;
}

// Whether ec is the error expected (an Asio enumerator such as asio::error::eof).
template <class Enum>
bool IsError(const boost::system::error_code& ec, Enum expected) noexcept {
  const boost::system::error_code want = make_error_code(expected);
  return ec.value() == want.value() && SameCategory(ec.category(), want.category());
}

}  // namespace ovnet::detail
