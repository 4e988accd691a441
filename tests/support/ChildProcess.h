#pragma once
// Child processes for tests: starting a program with its output where the test wants it,
// waiting for its end, running it to its end, and running one test of this very program in a
// fresh process (for what is process-wide, such as the Sequence counter). Programs are looked
// up in $OVNET_BIN_DIR (set by ctest), else beside the test program.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ovnet::testing {

// Directory of the built programs, with a trailing "/".
inline std::string BinDir() {
  if (const char* dir = std::getenv("OVNET_BIN_DIR"); dir != nullptr && *dir != '\0') {
    std::string path = dir;
    if (path.back() != '/') path += '/';
    return path;
  }
  // Every executable of the build, tests included, lands in the same bin directory.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  return path.substr(0, path.find_last_of('/') + 1);
}

// The full path of a program found in PATH, /usr/sbin or /usr/bin; raises when missing, so
// that a test needing it fails.
inline std::string FindProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string all = path;
    for (size_t start = 0; start <= all.size();) {
      size_t colon = all.find(':', start);
      dirs.push_back(all.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/bin", "/sbin", "/bin"});
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " is not installed (scripts/install-deps installs it)");
}

namespace detail {

// Start path with args; stdout to stdoutFd, stderr to stderrFd; cwd when not empty; env
// entries "K=V" added to (or replacing in) the current environment. Answers the pid.
inline pid_t Spawn(const std::string& path, const std::vector<std::string>& args, int stdoutFd,
                   int stderrFd, const std::string& cwd = {},
                   const std::vector<std::string>& env = {}) {
  auto keyOf = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& extra : env) replaced = replaced || keyOf(extra) == keyOf(entry);
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());

  std::vector<std::string> argvStrings{path};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // A child starts with the default SIGPIPE action even when the test runner ignores it, so
  // a program that relies on the default being changed by itself is caught.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + path + ": " + std::to_string(rc));
  return pid;
}

inline int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Spawn with standard output and error written to files, created or emptied (one file
// when both paths are the same).
inline pid_t SpawnToFiles(const std::string& path, const std::vector<std::string>& args,
                          const std::string& outPath, const std::string& errPath,
                          const std::string& cwd = {}, const std::vector<std::string>& env = {}) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int out = ::open(outPath.c_str(), flags, 0600);
  const int err = errPath == outPath ? out : ::open(errPath.c_str(), flags, 0600);
  if (out < 0 || err < 0) {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    throw std::runtime_error("cannot create " + (out < 0 ? outPath : errPath));
  }
  pid_t pid = -1;
  try {
    pid = Spawn(path, args, out, err, cwd, env);
  } catch (...) {
    ::close(out);
    if (err != out) ::close(err);
    throw;
  }
  ::close(out);
  if (err != out) ::close(err);
  return pid;
}

// Exit code of a finished child (128 + signal when it was killed); its peak resident
// memory in KiB through peakRssKiB when given.
inline int WaitExit(pid_t pid, long* peakRssKiB = nullptr) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (peakRssKiB != nullptr) *peakRssKiB = usage.ru_maxrss;
  return ExitCodeOf(status);
}

// The exit code when the child has ended (it is then reaped), else nothing; no wait.
inline std::optional<int> ExitedWith(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return ExitCodeOf(status);
}

// Send signal and wait for the end; answers the exit code.
inline int SignalAndWait(pid_t pid, int signal = SIGTERM) {
  ::kill(pid, signal);
  return WaitExit(pid);
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace detail

// What a finished program left.
struct ProgramResult {
  int ExitCode = -1;
  std::string Stdout;
  long PeakRssKiB = 0;
};

// Run a program to its end (args without argv[0]; cwd and extra "K=V" environment entries
// when given); its standard error is discarded. The reader of its standard output goes away
// after keepLines lines (before the program starts when 0); the default reads to the end.
inline ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                                const std::string& cwd = {},
                                const std::vector<std::string>& env = {},
                                size_t keepLines = SIZE_MAX) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
  if (keepLines == 0) {
    ::close(out[0]);
    out[0] = -1;
  }
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = -1;
  try {
    pid = detail::Spawn(path, args, out[1], devNull, cwd, env);
  } catch (...) {
    if (out[0] >= 0) ::close(out[0]);
    ::close(out[1]);
    ::close(devNull);
    throw;
  }
  ::close(out[1]);
  ::close(devNull);
  ProgramResult result;
  char buffer[4096];
  size_t lines = 0;
  while (out[0] >= 0 && lines < keepLines) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.Stdout.append(buffer, static_cast<size_t>(n));
    lines += static_cast<size_t>(std::count(buffer, buffer + n, '\n'));
  }
  if (out[0] >= 0) ::close(out[0]);
  result.ExitCode = detail::WaitExit(pid, &result.PeakRssKiB);
  return result;
}

// Run the test named test (Suite.Name, usually a DISABLED_ one that only makes sense alone)
// of this test program in a new process with the extra "K=V" environment entries; answers
// its exit code and standard output.
inline ProgramResult RunTestInChild(const std::string& test,
                                    const std::vector<std::string>& env = {}) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find the test program");
  return RunProgram(std::string(self, static_cast<size_t>(n)),
                    {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"}, {}, env);
}

}  // namespace ovnet::testing
