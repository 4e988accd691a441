/*
 * Finds the running program's path, splits paths at their last slash, looks for a program's file
 * in up to three places, and reads whole files through POSIX calls. ProgramPath falls back on the
 * text SetProgramArgv0 stored, so that text must be set before the fallback can give anything but
 * an empty string. The two shared strings have a mutex each, held just while the string is copied
 * or replaced. A failed open or read raises an exception, whereas the searches report absence
 * through their return values.
 */
#include "acuPlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ovnet {

namespace {

std::mutex argv0Lock;
std::string argv0;  // guarded by argv0Lock

std::mutex systemConfigDirLock;
std::string systemConfigDir = "/etc/ovnet";  // guarded by systemConfigDirLock

// The user's configuration directory of the XDG base directories; empty when unknown.
std::string UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  return {};
}

// strerror_r comes in two flavours; each overload takes the one the C library has.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
// The GNU form may return a fixed text and leave the buffer untouched, so its result counts, not
// the buffer.
[[maybe_unused]] const char* ErrorText(const char* result, const char*) {
  return result;
}

std::string SystemErrorText(int error) {
  char buffer[256] = {};
  return ErrorText(strerror_r(error, buffer, sizeof buffer), buffer);
}

// Taking errno by value fixes the code before building the message can change it.
[[noreturn]] void RaiseOpenError(const std::string& path, int error) {
  throw std::runtime_error("Cannot open file \"" + path + "\". " + SystemErrorText(error));
}

// Closes the descriptor on every way out of ReadFileBytes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice, perhaps after the number was reused.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void SetProgramArgv0(const char* value) {
  std::lock_guard lock(argv0Lock);
  argv0 = value != nullptr ? value : "";
}

std::string ProgramPath() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) break;
    // readlink cuts a long path silently and adds no terminator, so only a count below the buffer
    // size proves the path complete: 256 bytes in a 256-byte buffer means another try with 512.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // possibly cut short: try again with more room
  }
  std::lock_guard lock(argv0Lock);
  return argv0;
}

std::string FindProgramFile(const std::string& besideProgram) {
  if (FileExists(besideProgram)) return besideProgram;
  const std::string name = ExtractFileName(besideProgram);
  if (const std::string user = UserConfigDir(); !user.empty()) {
    const std::string path = user + "/ovnet/" + name;
    if (FileExists(path)) return path;
  }
  std::string system;
  {
    // The block ends the lock before FileExists touches the disk.
    std::lock_guard lock(systemConfigDirLock);
    system = systemConfigDir + "/" + name;
  }
  return FileExists(system) ? system : besideProgram;
}

void detail::SetSystemConfigDir(std::string dir) {
  std::lock_guard lock(systemConfigDirLock);
  systemConfigDir = std::move(dir);
}

std::string ExtractFilePath(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string ExtractFileName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool FileExists(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts; a directory or a failed stat
  // gives false.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string ReadFileBytes(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) RaiseOpenError(path, errno);
  std::string content;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any byte was read, so repeating the call loses nothing.
      if (errno == EINTR) continue;
      RaiseOpenError(path, errno);  // a directory opens but does not read
    }
    content.append(chunk, static_cast<size_t>(n));
  }
  return content;
}

void SleepSeconds(int seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

}  // namespace ovnet
