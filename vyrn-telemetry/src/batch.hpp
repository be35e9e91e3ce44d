#pragma once
// The batch span processor: engine threads hand finished spans to a bounded queue (never
// blocking: a full queue drops the span and counts it); one worker thread of its own
// sends them to the exporter in batches, by size and by delay, each export bounded by a
// time-out; shut-down sends what is left and stops the worker, bounded by the caller's
// time limit.
//
// In a forked child the worker, the exporter's connection and the queue are the parent's:
// there the processor takes no span and stops nothing (see fork.hpp), so a child ends
// without waiting for a worker it does not have. A processor is never released in a
// child (its worker still waits on it in the parent's memory); the provider never is.

#include "span_record.hpp"

#include <vyrn/core/fork.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace vyrn::telemetry {

using Clock = std::chrono::steady_clock;

struct BatchConfig {
  std::size_t max_queue_size = 2048;
  std::chrono::milliseconds schedule_delay{5000};
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds export_timeout{30000};

  // The defaults, with OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_SCHEDULE_DELAY,
  // OTEL_BSP_MAX_EXPORT_BATCH_SIZE and OTEL_BSP_EXPORT_TIMEOUT (milliseconds) taken where
  // they hold a valid number (sizes must be positive); the batch size never exceeds the
  // queue size. `getenv` is the lookup (tests pass their own).
  static BatchConfig from_env(const char* (*getenv)(const char*) = nullptr);
};

// Sends one batch to the collector.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Returns nothing when the collector accepted the batch, else the failure's text. Must
  // return by `deadline`, or soon after `cancel`.
  virtual std::optional<std::string> export_batch(const Resource& resource,
                                                  std::span<const SpanRecord> spans,
                                                  Clock::time_point deadline) = 0;
  // Makes a running and every later export_batch return at once with a failure. Called
  // from another thread.
  virtual void cancel() noexcept = 0;
};

struct BatchStats {
  std::uint64_t queued = 0;
  std::uint64_t dropped = 0;
  std::uint64_t exported = 0;
  std::uint64_t failed_batches = 0;
};

class BatchProcessor {
 public:
  // Starts the worker thread.
  BatchProcessor(std::unique_ptr<SpanExporter> exporter, Resource resource, BatchConfig config);
  // Stops the worker without sending what is queued (cancelling a running export).
  ~BatchProcessor();
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  // Queues a finished span, or drops and counts it when the queue is full. Never blocks
  // on an export. Spans that arrive after shut-down began are discarded.
  void on_end(SpanRecord span) noexcept;

  // Sends everything queued, then stops the worker. Waits at most `limit`; then cancels
  // the running export and returns. Returns nothing on success, else what went wrong:
  // an export's failure, the time-out, or that it was shut down already.
  std::optional<std::string> shutdown(std::chrono::milliseconds limit);

  // Stops the worker at once, without sending what is queued; waits for it to end.
  void stop_now() noexcept;

  bool is_shut_down() const noexcept { return shut_down_.load(std::memory_order_acquire); }
  // Whether this process was forked from the one that made the processor.
  bool inherited() const noexcept { return made_.inherited(); }
  BatchStats stats() const noexcept;
  const BatchConfig& config() const noexcept { return config_; }

 private:
  void run() noexcept;
  void join_worker() noexcept;
  // Takes at most one batch off the queue (lock held).
  std::vector<SpanRecord> take_batch();
  // Sends one batch with the lock released; returns the failure text.
  std::optional<std::string> send(std::unique_lock<std::mutex>& lock, std::vector<SpanRecord> batch,
                                  Clock::time_point deadline);

  const ProcessStamp made_;
  const std::unique_ptr<SpanExporter> exporter_;
  const Resource resource_;
  const BatchConfig config_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;      // the worker waits here
  std::condition_variable finished_;  // shut-down waits here
  std::deque<SpanRecord> queue_;
  bool draining_ = false;            // shut-down asked for the final flush
  bool abandon_ = false;             // stop now, send nothing more
  bool worker_done_ = false;
  std::optional<std::string> drain_failure_;
  Clock::time_point drain_deadline_{};
  std::chrono::milliseconds drain_limit_{0};

  std::atomic<bool> shut_down_{false};
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> exported_{0};
  std::atomic<std::uint64_t> failed_batches_{0};

  std::mutex join_mutex_;
  std::thread worker_;
};

}  // namespace vyrn::telemetry
