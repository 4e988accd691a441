#pragma once
// A decimal-comma locale for tests that must hold whatever the process locale is. The
// locale is compiled with localedef into a private folder found through LOCPATH, so the
// test does not depend on what locales the machine has installed.

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "ChildProcess.h"

namespace ovnet::testing {

class DecimalCommaLocale {
 public:
  static constexpr const char* kName = "pt_BR.UTF-8";

  // Compiles the locale; Ready() tells whether it worked, Problem() why not.
  DecimalCommaLocale() {
    char pattern[] = "/tmp/ovnet-locale-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      problem_ = "cannot make a temporary folder";
      return;
    }
    folder_ = pattern;
    // -c: write the locale even when the source draws warnings.
    try {
      RunProgram(FindProgram("localedef"),
                 {"-c", "-i", "pt_BR", "-f", "UTF-8", folder_ + "/" + kName});
    } catch (const std::exception&) {
      // A missing localedef is reported below as the missing locale.
    }
    std::error_code ec;
    if (!std::filesystem::exists(folder_ + "/" + kName + "/LC_NUMERIC", ec))
      problem_ = "localedef could not build " + std::string(kName) +
                 " (needs the Debian package 'locales')";
  }
  ~DecimalCommaLocale() {
    Leave();
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  bool Ready() const { return problem_.empty(); }
  const std::string& Problem() const { return problem_; }

  // Makes it the process locale; false when that failed.
  bool Enter() {
    if (!Ready()) return false;
    setenv("LOCPATH", folder_.c_str(), 1);
    return std::setlocale(LC_ALL, kName) != nullptr;
  }
  // Back to the C locale.
  void Leave() {
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
  }

 private:
  std::string folder_;
  std::string problem_;
};

}  // namespace ovnet::testing
