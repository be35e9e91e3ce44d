#include <vyrn/telemetry/telemetry.hpp>

#include "batch.hpp"
#include "console.hpp"
#include "grpc_exporter.hpp"
#include "otel_layer.hpp"

#include <vyrn/core/error.hpp>
#include <vyrn/core/json_reader.hpp>
#include <vyrn/core/publish.hpp>
#include <vyrn/core/tracing.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace vyrn::telemetry {

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(5);

// The tracer provider: the batch processor around the exporter, with the resource.
struct Provider {
  std::shared_ptr<BatchProcessor> processor;
};

// Filled at most once, by the first set-up that gets that far, and never emptied; the
// provider it points to lives as long as the process.
std::atomic<Provider*> g_provider{nullptr};

// At exit the worker is stopped (a running export cancelled) before the libraries it uses
// are torn down. Shut-down is what flushes; this only ends the thread. A forked child
// inherits the exit handler but not the worker: there it does nothing.
void stop_worker_at_exit() {
  if (Provider* provider = g_provider.load(std::memory_order_acquire)) {
    provider->processor->stop_now();
  }
}

}  // namespace

void init(const TelemetryConfig& config) {
  std::unique_ptr<SpanExporter> exporter;
  try {
    exporter = make_grpc_exporter(parse_endpoint(config.otlp_endpoint));
  } catch (const std::exception& e) {
    throw Error::config(fmt::format("OTLP exporter: {}", e.what()));
  }

  Resource resource;
  resource.attributes.emplace_back("service.name", config.service_name);

  auto provider = std::make_unique<Provider>();
  provider->processor = std::make_shared<BatchProcessor>(std::move(exporter), std::move(resource),
                                                         BatchConfig::from_env());

  const auto [stored, ours] = publish_or_drop(g_provider, nullptr, std::move(provider));
  if (!ours) throw Error::config("telemetry already initialized");  // the new one has stopped
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(stop_worker_at_exit); });

  auto console =
      std::make_shared<ConsoleSubscriber>(LogFilter::from_env(), console_colours_from_env());
  auto otel = std::make_shared<OtelSubscriber>(stored->processor);
  if (!tracing::set_global_subscribers({std::move(console), std::move(otel)})) {
    throw SubscriberInstallError(
        fmt::format("failed to set global default subscriber: {}", tracing::kGlobalAlreadySet));
  }
}

void shutdown() noexcept {
  Provider* provider = g_provider.load(std::memory_order_acquire);
  // A forked child has nothing to flush or stop: the provider is its parent's.
  if (provider == nullptr || provider->processor->inherited()) return;
  try {
    if (auto failure = provider->processor->shutdown(kShutdownLimit)) {
      VYRN_WARN("vyrn_telemetry", "failed to shutdown telemetry provider", {"error", *failure});
    }
  } catch (...) {
  }
}

std::optional<InitFailure> init_from_json(std::optional<std::string_view> config_json) noexcept {
  try {
    TelemetryConfig config;
    if (config_json) {
      try {
        config = TelemetryConfig::from_json(*config_json);
      } catch (const Error& e) {
        return InitFailure{InitFailure::Kind::InvalidConfig,
                           fmt::format("Invalid telemetry config: {}", e.message())};
      }
    }
    try {
      init(config);
    } catch (const SubscriberInstallError& e) {
      return InitFailure{InitFailure::Kind::Panic, e.what()};
    } catch (const Error& e) {
      return InitFailure{InitFailure::Kind::InitFailed,
                         fmt::format("Failed to init telemetry: {}", e.to_string())};
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return InitFailure{InitFailure::Kind::Panic, e.what()};
  } catch (...) {
    return InitFailure{InitFailure::Kind::Panic, "unknown exception"};
  }
}

ExportStats export_stats() noexcept {
  Provider* provider = g_provider.load(std::memory_order_acquire);
  if (provider == nullptr) return {};
  const auto s = provider->processor->stats();
  return ExportStats{s.queued, s.dropped, s.exported, s.failed_batches};
}

}  // namespace vyrn::telemetry
