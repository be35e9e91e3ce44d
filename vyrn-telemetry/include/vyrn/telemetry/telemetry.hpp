#pragma once
// Telemetry: the process-wide outputs of the tracing facility. `init` installs, once per
// process, a console log on standard output (filtered by VYRN_LOG, coloured unless
// NO_COLOR is set to a non-empty text) and an export of every span and the events inside
// it to an OpenTelemetry collector over OTLP/gRPC, batched on a worker thread of its own.
// `shutdown` flushes and stops the export; the console output goes on.
//
// States of a process: not set up -> set up -> shut down. There is no way back: a set-up
// after a shut-down fails with "telemetry already initialized".
//
// A process forked from one that set telemetry up inherits its state, not its export: the
// batch worker and the collector's connection stay the parent's. The child's console
// output goes on; its spans are not exported, a set-up there fails as above, and its
// shut-down does nothing (neither need gRPC's fork support).

#include <vyrn/core/config.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vyrn::telemetry {

// Thrown by `init` when another global trace dispatcher was installed first: set-up stops
// with "failed to set global default subscriber: ..." (the provider stays stored). This is
// no configuration failure but a fault of the host program.
class SubscriberInstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets telemetry up for the whole process, in this order: the OTLP exporter for
// `config.otlp_endpoint` (http:// plain, https:// TLS with the system's root
// certificates), the resource with `service.name`, the batch processor and its worker
// thread, then the once-per-process store of the provider, then the console and export
// outputs, installed as the global subscribers.
// Throws Error (configuration kind) "OTLP exporter: {}" when the endpoint cannot be used
// (nothing stored; a later call may try again), "telemetry already initialized" when a
// provider is stored already; SubscriberInstallError as above.
void init(const TelemetryConfig& config);

// Flushes what the batch processor holds and stops it, waiting at most 5 seconds. Does
// nothing before any set-up, nor in a child forked after it. A failure (time-out, export failure, already shut down) is
// reported only as the WARN event "failed to shutdown telemetry provider" under the target
// `vyrn_telemetry` with the field `error`. Never throws.
void shutdown() noexcept;

// What the Python module's `init_telemetry` raises, already worded.
struct InitFailure {
  enum class Kind {
    InvalidConfig,  // RuntimeError "Invalid telemetry config: {reader's text}"
    InitFailed,     // RuntimeError "Failed to init telemetry: {error's display text}"
    Panic,          // the binding's panic exception, "failed to set global default subscriber: ..."
  };
  Kind kind;
  std::string message;  // the whole text to raise
};

// The whole of `init_telemetry(config_json=None)` below the argument parsing: reads the
// optional JSON text as a TelemetryConfig (absent: the defaults) and runs `init`. Returns
// nothing on success. Never throws.
std::optional<InitFailure> init_from_json(std::optional<std::string_view> config_json) noexcept;

// Counters of the batch processor since set-up (all 0 before).
struct ExportStats {
  std::uint64_t queued = 0;          // spans accepted into the queue
  std::uint64_t dropped = 0;         // spans dropped because the queue was full
  std::uint64_t exported = 0;        // spans in batches the collector accepted
  std::uint64_t failed_batches = 0;  // exports that failed or timed out
};
ExportStats export_stats() noexcept;

}  // namespace vyrn::telemetry
