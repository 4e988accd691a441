#include "LoadMain.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "LoadDriver.h"
#include "LoadReport.h"
#include "ProgramInfo.h"
#include "acuText.h"
#include "utuSysUtils.h"

namespace ovnet {

namespace {

constexpr int kBadArguments = 2;

void PrintError(const std::string& internalText) {
  const std::string line = "ovnetload: " + InternalToConsole(internalText) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A user without a password is most often a forgotten variable: say which, before the
// sessions are refused one by one.
void WarnOfMissingPasswords(const std::string& connectionString) {
  static constexpr struct {
    const char* UserKey;
    const char* PasswordKey;
    const char* Variable;
  } kPairs[] = {{"HTTPTunnelUserName", "HTTPTunnelPassword", "OVNET_TUNNEL_PASSWORD"},
                {"HTTPTunnelProxyUser", "HTTPTunnelProxyPass", "OVNET_PROXY_PASSWORD"}};
  for (const auto& pair : kPairs) {
    std::string user, password;
    if (GetConnectionParam(connectionString, pair.UserKey, user) && !user.empty() &&
        !GetConnectionParam(connectionString, pair.PasswordKey, password))
      PrintError(std::string("hint: ") + pair.UserKey + " is set without a password: set " +
                 pair.Variable + " (or the module's " + pair.PasswordKey + ")");
  }
}

// Where the report goes: the -o file or standard output. Buffered; a failed write to
// standard output is not an error of the run.
class ReportOutput {
 public:
  // Raises std::runtime_error when the file cannot be created.
  explicit ReportOutput(const std::string& path) {
    if (path.empty()) {
      file_ = stdout;
      return;
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr)
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    owned_ = true;
  }
  ~ReportOutput() {
    Flush();
    if (owned_) std::fclose(file_);
  }
  ReportOutput(const ReportOutput&) = delete;
  ReportOutput& operator=(const ReportOutput&) = delete;

  void Write(const std::string& bytes) {
    buffer_ += bytes;
    if (buffer_.size() >= 64 * 1024) Flush();
  }
  void Flush() {
    if (buffer_.empty()) return;
    std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    std::fflush(file_);
    buffer_.clear();
  }

 private:
  std::FILE* file_ = nullptr;
  bool owned_ = false;
  std::string buffer_;
};

void WriteReport(ReportOutput& out, LoadFormat format, const LoadResults& results,
                 const std::vector<LoadThresholdResult>& verdicts) {
  out.Write(format == LoadFormat::Json ? LoadJsonReport(results, verdicts)
                                       : LoadTextReport(results, verdicts));
}

int RunLoadCommand(LoadOptions options) {
  // Texts that travel to the server are internal texts; file names stay as given.
  for (std::string* text : {&options.User, &options.Service, &options.SystemCode,
                            &options.TunnelUser, &options.ProxyUser})
    *text = ArgumentToInternal(*text);
  std::string connectionString;
  std::unique_ptr<ReportOutput> out;
  std::unique_ptr<ReportOutput> csvFile;
  try {
    const LoadModule module = options.ConfigFile.empty()
                                  ? LoadModule{}
                                  : ReadLoadModule(options.ConfigFile, options.Module);
    connectionString = LoadConnectionString(options, module);
    WarnOfMissingPasswords(connectionString);
    out = std::make_unique<ReportOutput>(options.Output);
    if (!options.CsvFile.empty()) csvFile = std::make_unique<ReportOutput>(options.CsvFile);
  } catch (const std::exception& e) {
    PrintError(e.what());
    return kBadArguments;
  }

  const bool csv = options.Format == LoadFormat::Csv;
  ReportOutput* rows = csv ? out.get() : csvFile.get();
  if (rows != nullptr) rows->Write(LoadCsvHeader());
  LoadCallSink sink;
  if (rows != nullptr)
    sink = [rows](LoadResults::WallClock::time_point start, int64_t user,
                  std::optional<int64_t> latency, const std::string& result) {
      rows->Write(LoadCsvLine(start, user, latency, result));
    };
  LoadRunOutcome outcome;
  try {
    outcome = RunLoad(options, connectionString, sink);
  } catch (const std::exception& e) {
    PrintError(e.what());
    return kBadArguments;
  }
  if (outcome.NoSession) {
    PrintError("no session could be opened: " + *outcome.NoSession);
    return kBadArguments;
  }
  LoadResults& results = outcome.Results;
  results.OptionsJson = LoadOptionsJson(options);
  if (options.Warmup.count() > 0) results.WarmupCalls = outcome.WarmupCalls;
  if (options.Rate && options.Stages.empty()) results.RequestedRate = options.Rate;
  const std::vector<LoadThresholdResult> verdicts =
      EvaluateLoadThresholds(results, options.Thresholds);
  if (!csv) WriteReport(*out, options.Format, results, verdicts);
  out->Flush();
  if (csvFile) csvFile->Flush();
  if (outcome.Interrupted) PrintError("interrupted: the report holds the calls made until then");
  return LoadExitStatus(results, verdicts);
}

}  // namespace

int RunLoadMerge(const LoadMergeOptions& merge) {
  LoadResults total;
  try {
    for (const std::string& path : merge.Files) total.Merge(ReadLoadJsonReport(path));
  } catch (const std::exception& e) {
    PrintError(e.what());
    return kBadArguments;
  }
  total.OptionsJson = LoadMergeOptionsJson(merge.Files);
  const std::vector<LoadThresholdResult> verdicts = EvaluateLoadThresholds(total, merge.Thresholds);
  try {
    ReportOutput out(merge.Output);
    WriteReport(out, merge.Format, total, verdicts);
  } catch (const std::exception& e) {
    PrintError(e.what());
    return kBadArguments;
  }
  return LoadExitStatus(total, verdicts);
}

int RunOvnetLoad(const std::vector<std::string>& args) {
  try {
    LoadCommand command = ParseLoadCommand(args);
    if (std::holds_alternative<LoadHelp>(command)) {
      const std::string help = LoadHelpText();
      std::fwrite(help.data(), 1, help.size(), stdout);
      return 0;
    }
    if (std::holds_alternative<LoadVersion>(command)) {
      std::puts(VersionLine("ovnetload").c_str());
      return 0;
    }
    if (const auto* bad = std::get_if<LoadUsageError>(&command)) {
      PrintError(bad->Message);
      std::fputs("Try 'ovnetload --help' for the options.\n", stderr);
      return kBadArguments;
    }
    if (const auto* merge = std::get_if<LoadMergeOptions>(&command)) return RunLoadMerge(*merge);
    return RunLoadCommand(std::get<LoadOptions>(std::move(command)));
  } catch (const std::exception& e) {
    PrintError(e.what());
    return kBadArguments;
  }
}

}  // namespace ovnet
