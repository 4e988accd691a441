// A real Prometheus scrapes ovnetprobe with the multi-target pattern of the README for two
// targets of one simulator, one answering and one a refused port.

#include <gtest/gtest.h>

#include <regex>

#include <memory>

#include "ExporterSupport.h"
#include "support/TlsFront.h"

namespace ovnet::testing {
namespace {

// The samples of ovnet_probe_success as Prometheus's query API answers them.
std::string QuerySuccess(int prometheusPort) {
  // An exception from Get becomes an empty answer, in which HasSample finds nothing. A query made
  // too early therefore counts as "not yet" and WaitFor tries again, instead of the exception
  // ending the test.
  try {
    return Get(prometheusPort, "/api/v1/query?query=ovnet_probe_success").Body;
  } catch (const std::exception&) {
    return "";
  }
}

// Whether the answer holds the instance's sample with that value.
bool HasSample(const std::string& answer, const std::string& instance, const std::string& value) {
  // The [^}]* cannot cross the brace that closes the labels, so the value read belongs to this
  // instance and not to the next sample. Prometheus writes the value as a pair of time and quoted
  // text, so for value 1 the match ends like "value":[1700000000.5,"1"].
  return std::regex_search(
      answer, std::regex("\"instance\":\"" + instance + "\"[^}]*\\},\"value\":\\[[0-9.]+,\"" +
                         value + "\"\\]"));
}

// Prometheus scraping targets through the exporter at exporterPort with the README's
// multi-target job (module tcp); jobExtra goes into the job (scheme, credentials).
std::unique_ptr<PeerProcess> StartPrometheus(const TempDir& dir, int port,
                                             const std::vector<std::string>& targets,
                                             int exporterPort, const std::string& jobExtra = {}) {
  // Builds the inside of a YAML list: the first target gets only a quote and later ones a comma
  // before it, so targets a and b give 'a', 'b'.
  std::string list;
  for (const std::string& target : targets) list += (list.empty() ? "'" : ", '") + target + "'";
  // The relabel rules run in order. The listed address is copied to the target parameter, then to
  // the instance label, and only then is the address replaced by the exporter's; replacing it
  // first would make the exporter probe itself. jobExtra lands between job_name and metrics_path,
  // so its lines need an indent of four spaces and a newline at the end.
  const std::string config = dir.Write("prometheus.yml",
                                       "global:\n"
                                       "  scrape_interval: 1s\n"
                                       "  scrape_timeout: 1s\n"
                                       "scrape_configs:\n"
                                       "  - job_name: ovnet\n" +
                                           jobExtra +
                                           "    metrics_path: /probe\n"
                                           "    params:\n"
                                           "      module: [tcp]\n"
                                           "    static_configs:\n"
                                           "      - targets: [" +
                                           list +
                                           "]\n"
                                           "    relabel_configs:\n"
                                           "      - source_labels: [__address__]\n"
                                           "        target_label: __param_target\n"
                                           "      - source_labels: [__param_target]\n"
                                           "        target_label: instance\n"
                                           "      - target_label: __address__\n"
                                           "        replacement: 127.0.0.1:" +
                                           std::to_string(exporterPort) + "\n");
  // The configuration and the database both lie in dir, so dir has to outlive the returned
  // process. The tests declare it first, which destroys it last.
  return std::make_unique<PeerProcess>(
      "prometheus",
      std::vector<std::string>{"--config.file=" + config,
                               "--storage.tsdb.path=" + dir.Path() + "/data",
                               "--web.listen-address=127.0.0.1:" + std::to_string(port)},
      dir, port);
}

TEST(PrometheusTest, ScrapesBothTargetsThroughTheExporter) {
  TempDir dir;
  SimProcess sim;
  const std::string live = "127.0.0.1:" + std::to_string(sim.Port());
  // Stays in scope to the end of the test, since the refused target is scraped again every second.
  // Its sample is expected to be 0 rather than absent: the scrape of the exporter works and
  // reports a probe that failed.
  const RefusingPort refusing;
  const std::string refused = "127.0.0.1:" + std::to_string(refusing.Port());
  ExporterProcess exporter(dir, WriteConfig(dir, "[tcp]\nTimeOut=5000\n"));
  // Chosen before Prometheus starts, because its command line and the later queries both need the
  // number.
  const int port = FreePort();
  auto prometheus = StartPrometheus(dir, port, {live, refused}, exporter.Port());
  std::string answer;
  // The two samples must be in one answer, not seen in turn. The lambda writes to the outer
  // answer, so a failure prints the last one received together with both logs.
  const bool seen = WaitFor(
      [&] {
        answer = QuerySuccess(port);
        return HasSample(answer, live, "1") && HasSample(answer, refused, "0");
      },
      std::chrono::seconds(60));
  // EXPECT rather than ASSERT, so that the exporter's log is still checked when the samples never
  // came.
  EXPECT_TRUE(seen) << answer << "\n" << prometheus->Log() << "\n" << exporter.Log();
  // The exporter was the one scraped, with the target and module as parameters.
  EXPECT_NE(exporter.Log().find("probe target=" + live + " module=tcp result=success"),
            std::string::npos);
}

TEST(PrometheusTest, ScrapesOverHttpsWithBasicAuth) {
  TempDir dir;
  MakeCertificates(dir);
  SimProcess sim;
  const std::string live = "127.0.0.1:" + std::to_string(sim.Port());
  // The exporter's side holds only the bcrypt hash, while the Prometheus job below carries the
  // same password in plain text. The file name web.yml keeps this file apart from the probe
  // configuration written to the same folder.
  const std::string web = WriteConfig(dir,
                                      "tls_server_config:\n  cert_file: server.crt\n"
                                      "  key_file: server.key\nbasic_auth_users:\n  prometheus: " +
                                          Bcrypt("segredo") + "\n",
                                      "web.yml");
  ExporterProcess exporter(dir, WriteConfig(dir, "[tcp]\nTimeOut=5000\n"), {}, "127.0.0.1",
                           {"--web.config.file", web});
  const int port = FreePort();
  auto prometheus = StartPrometheus(dir, port, {live}, exporter.Port(),
                                    "    scheme: https\n"
                                    "    basic_auth:\n"
                                    "      username: prometheus\n"
                                    "      password: segredo\n"
                                    "    tls_config:\n"
                                    "      ca_file: " +
                                        dir.Path() +
                                        "/ca.crt\n"
                                        "      server_name: localhost\n");
  std::string answer;
  const bool seen = WaitFor(
      [&] {
        answer = QuerySuccess(port);
        // A value of 1 needs the whole chain to work: the TLS handshake, the login and the probe
        // behind them. A scrape turned away at the door would leave no ovnet_probe_success sample
        // at all.
        return HasSample(answer, live, "1");
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(seen) << answer << "\n" << prometheus->Log() << "\n" << exporter.Log();
}

}  // namespace
}  // namespace ovnet::testing
