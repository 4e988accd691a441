#pragma once
// A text written through a cursor, for the writers of whole trees: room is asked for once
// per record instead of once per piece. The bytes go into a buffer of its own that grows
// by realloc (which moves the pages of a large buffer instead of copying them) and are
// appended to a string at the end, so nothing is zero-filled first, as growing the string
// itself would. Not installed.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

namespace ovnet::detail {

class OutBuffer {
 public:
  OutBuffer() = default;
  ~OutBuffer() { std::free(begin_); }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  // The cursor, with room for n bytes after it.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) Grow(n);
    return at_;
  }
  // Move the cursor to p, which lies in the room made, or on by n bytes.
  void SetCursor(char* p) { at_ = p; }
  void Advance(size_t n) { at_ += n; }
  // Bytes written; the place of the byte written at offset at.
  size_t Used() const { return static_cast<size_t>(at_ - begin_); }
  char* At(size_t at) { return begin_ + at; }
  // Append what was written to out, and start again.
  void AppendTo(std::string& out) {
    out.append(begin_, Used());
    at_ = begin_;
  }

 private:
  // Out of line, so that the callers of Room stay small enough to be inlined.
  [[gnu::noinline]] void Grow(size_t n) {
    constexpr size_t kFirstRoom = 4096;  // most trees are small
    const size_t used = Used();
    const size_t size = std::max({2 * static_cast<size_t>(end_ - begin_), used + n, kFirstRoom});
    char* grown = static_cast<char*>(std::realloc(begin_, size));
    if (grown == nullptr) throw std::bad_alloc();
    begin_ = grown;
    at_ = grown + used;
    end_ = grown + size;
  }

  char* begin_ = nullptr;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace ovnet::detail
