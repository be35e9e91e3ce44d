// Set-up and shut-down, each case in a fresh process (the provider and the global
// subscriber are once per process).

#include "driver_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace vyrn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string config(const std::string& service, const std::string& endpoint = Receiver::endpoint()) {
  return "init={\"otlp_endpoint\": \"" + endpoint + "\", \"service_name\": \"" + service + "\"}";
}

TEST(TelemetryLifecycle, ShutdownBeforeAnySetUpDoesNothingAndSaysNothing) {
  const auto run = run_driver({"shutdown", "shutdown"}, {{"VYRN_LOG", "trace"}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(run.results("shutdown").size(), 2u);
}

TEST(TelemetryLifecycle, SetUpOnlyOnceEvenAfterShutDown) {
  const auto service = unique_service("once");
  const auto run = run_driver({config(service), config(service), "shutdown", config(service)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.results("init"),
              ElementsAre("ok",
                          "failed InitFailed: Failed to init telemetry: Configuration error: "
                          "telemetry already initialized",
                          "failed InitFailed: Failed to init telemetry: Configuration error: "
                          "telemetry already initialized"));
}

TEST(TelemetryLifecycle, ConcurrentSetUpsStoreOneProvider) {
  const auto service = unique_service("race");
  const auto run = run_driver({"init-race=" + config(service).substr(5), "emit", "shutdown"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.results("init-race"), ElementsAre("1 ok, 7 already initialized"));
  EXPECT_EQ(Receiver::spans_of(service).size(), 2u);  // exported once, by the one provider
}

// The exporter is built before the once-cell is looked at: a bad endpoint reports the
// exporter's error even after a set-up, and leaves nothing behind when it comes first.
TEST(TelemetryLifecycle, BadEndpointFailsWithTheExporterErrorAndLeavesRoomForAGoodOne) {
  const auto service = unique_service("endpoint");
  const auto run = run_driver({config(service, "ftp://127.0.0.1:1"), config(service, "not a url"),
                               config(service), config(service, "http://"), "emit", "shutdown"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto init = run.results("init");
  ASSERT_EQ(init.size(), 4u);
  EXPECT_EQ(init[0],
            "failed InitFailed: Failed to init telemetry: Configuration error: OTLP exporter: "
            "unsupported URL scheme `ftp` (expected http or https)");
  EXPECT_THAT(init[1], StartsWith("failed InitFailed: Failed to init telemetry: Configuration "
                                  "error: OTLP exporter: invalid endpoint URL: "));
  EXPECT_EQ(init[2], "ok");
  EXPECT_EQ(init[3],
            "failed InitFailed: Failed to init telemetry: Configuration error: OTLP exporter: "
            "the endpoint URL has no host");
  EXPECT_EQ(Receiver::spans_of(service).size(), 2u);  // outer and inner
}

TEST(TelemetryLifecycle, ASecondShutdownWarnsThatTheProviderIsAlreadyShutDown) {
  const auto service = unique_service("twice");
  const auto run = run_driver({config(service), "shutdown", "shutdown"},
                              {{"VYRN_LOG", "vyrn_telemetry=warn"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto lines = run.out_lines();
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_THAT(lines[0], HasSubstr(" WARN vyrn_telemetry: failed to shutdown telemetry provider "
                                  "error=\"the tracer provider is already shut down\""));
}

TEST(TelemetryLifecycle, ACollectorThatNeverAnswersDoesNotHoldShutdownPastFiveSeconds) {
  const auto run = run_driver({"init-blackhole=" + unique_service("blackhole"), "emit", "shutdown"},
                              {{"VYRN_LOG", "vyrn_telemetry=warn"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.results("shutdown").size(), 1u);
  const int ms = std::stoi(run.results("shutdown")[0].substr(std::string("returned after ").size()));
  EXPECT_GE(ms, 4900);
  EXPECT_LE(ms, 6500);
  EXPECT_THAT(run.out, HasSubstr("failed to shutdown telemetry provider error=\"shutdown did not "
                                 "finish within 5000 ms\""));
  EXPECT_LT(run.elapsed, std::chrono::seconds(10));  // nor the process's exit
}

TEST(TelemetryLifecycle, ACollectorThatIsDownMakesShutdownWarnAboutTheExport) {
  // A port that was free a moment ago: the connection is refused.
  const auto run = run_driver({config(unique_service("down"), "http://127.0.0.1:1"), "emit",
                               "shutdown"},
                              {{"VYRN_LOG", "vyrn_telemetry=warn"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("failed to shutdown telemetry provider error=\"UNAVAILABLE: "));
}

// Children forked while the parent's threads log and export without pause: each finds the
// console's and the export's locks free, logs, and leaves through its exit handlers, which
// leave the parent's export worker alone. Only the parent's spans reach the collector.
TEST(TelemetryLifecycle, AChildForkedWhileSpansAreExportedLogsAndLeaves) {
  const auto service = unique_service("fork");
  std::map<std::string, std::string> env{{"VYRN_LOG", "vyrn_driver=debug"}};
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer waits a second at every exit, the children's too.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  env["TSAN_OPTIONS"] = std::string(tsan != nullptr ? tsan : "") + " atexit_sleep_ms=0";
#endif
  const auto run = run_driver({config(service), "fork=100", "shutdown"}, env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.results("fork"), ElementsAre("100 ok, 0 failed, 0 hung"));
  EXPECT_THAT(run.results("shutdown"), ElementsAre(StartsWith("returned after ")));
  std::set<std::string> names;
  for (const auto& span : Receiver::spans_of(service)) names.insert(span.at("name"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_THAT(names, ElementsAre("busy"));
#else
  EXPECT_THAT(names, IsEmpty());
#endif
}

TEST(TelemetryLifecycle, ConfigTextAndSubscriberFailuresAsThePythonFunctionRaisesThem) {
  struct Case {
    std::vector<std::string> steps;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"init=not json"}, "failed InvalidConfig: Invalid telemetry config: "},
      {{"init="}, "failed InvalidConfig: Invalid telemetry config: "},
      {{"init={\"service_name\": 5}"},
       "failed InvalidConfig: Invalid telemetry config: invalid type: integer `5`, expected a "
       "string"},
      {{"claim", config(unique_service("claimed"))},
       "failed Panic: failed to set global default subscriber: a global default trace "
       "dispatcher has already been set"},
  };
  for (const auto& c : cases) {
    const auto run = run_driver(c.steps);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto init = run.results("init");
    ASSERT_EQ(init.size(), 1u) << run.err;
    EXPECT_THAT(init[0], StartsWith(c.expected)) << c.steps.back();
  }
}

// No text and "{}" both mean the defaults: the local collector on port 4317, which need
// not be running for set-up to succeed.
TEST(TelemetryLifecycle, DefaultsWithoutTextAndWithAnEmptyObject) {
  for (const std::string step : {"init", "init={}"}) {
    const auto run = run_driver({step});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.results("init"), ElementsAre("ok")) << step;
  }
}

}  // namespace
}  // namespace vyrn::testing
