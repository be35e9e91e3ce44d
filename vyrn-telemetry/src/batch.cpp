/*
 * Runs the batch span processor: settings come from OTEL_BSP_* variables, finished spans go into a
 * mutex-guarded deque, and one worker thread takes batches off it and sends them with the lock
 * released. The worker waits on `wake_` until a full batch is queued or the schedule delay passes.
 * `shutdown` sets `draining_` and waits on `finished_` while the worker flushes the rest. If the
 * limit passes first, it sets `abandon_` and cancels the exporter. The counters are atomics, so
 * `stats` reads them without the lock.
 */
#include "batch.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace vyrn::telemetry {

namespace {
const char* system_getenv(const char* name) { return std::getenv(name); }

std::string timed_out(std::chrono::milliseconds limit) {
  return fmt::format("shutdown did not finish within {} ms", limit.count());
}

// A positive decimal number, the whole text; nothing otherwise.
std::optional<std::uint64_t> positive_number(const char* text) {
  // An unset variable gives nothing, so the default stays.
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing text such as "250ms", leading spaces, a sign, zero, or a value too large for 64 bits
  // (result_out_of_range) all give nothing.
  if (ec != std::errc() || end != s.data() + s.size() || value == 0) return std::nullopt;
  return value;
}
}  // namespace

BatchConfig BatchConfig::from_env(const char* (*getenv)(const char*)) {
  if (getenv == nullptr) getenv = system_getenv;
  BatchConfig c;
  if (auto v = positive_number(getenv("OTEL_BSP_MAX_QUEUE_SIZE"))) c.max_queue_size = *v;
  if (auto v = positive_number(getenv("OTEL_BSP_SCHEDULE_DELAY"))) {
    c.schedule_delay = std::chrono::milliseconds(*v);
  }
  if (auto v = positive_number(getenv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE"))) {
    c.max_export_batch_size = *v;
  }
  if (auto v = positive_number(getenv("OTEL_BSP_EXPORT_TIMEOUT"))) {
    c.export_timeout = std::chrono::milliseconds(*v);
  }
  // With OTEL_BSP_MAX_QUEUE_SIZE=100 the batch size of 512 becomes 100, so a full queue is also a
  // full batch and still wakes the worker.
  if (c.max_export_batch_size > c.max_queue_size) c.max_export_batch_size = c.max_queue_size;
  return c;
}

BatchProcessor::BatchProcessor(std::unique_ptr<SpanExporter> exporter, Resource resource,
                               BatchConfig config)
    : exporter_(std::move(exporter)), resource_(std::move(resource)), config_(config) {
  worker_ = std::thread([this] { run(); });
}

BatchProcessor::~BatchProcessor() { stop_now(); }

void BatchProcessor::on_end(SpanRecord span) noexcept {
  // After shut-down began, or in a forked child, the span is discarded without being counted.
  if (shut_down_.load(std::memory_order_acquire) || inherited()) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= config_.max_queue_size) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    try {
      queue_.push_back(std::move(span));
    } catch (...) {
      // A failed allocation is counted as a drop, since this method must not throw.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // One wake-up per full batch; the timer takes care of the rest.
    wake = queue_.size() == config_.max_export_batch_size;
  }
  queued_.fetch_add(1, std::memory_order_relaxed);
  // The worker is notified after the lock is released, so it does not wake only to block on the
  // mutex.
  if (wake) wake_.notify_one();
}

std::vector<SpanRecord> BatchProcessor::take_batch() {
  // With 1300 spans queued and a batch size of 512, this takes 512 and leaves 788.
  const std::size_t n = std::min(queue_.size(), config_.max_export_batch_size);
  std::vector<SpanRecord> batch;
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

std::optional<std::string> BatchProcessor::send(std::unique_lock<std::mutex>& lock,
                                                std::vector<SpanRecord> batch,
                                                Clock::time_point deadline) {
  // Releasing the lock lets `on_end` keep queuing during a long export; the counters below are
  // atomic for the same reason.
  lock.unlock();
  std::optional<std::string> failure;
  try {
    failure = exporter_->export_batch(resource_, batch, deadline);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) {
    failed_batches_.fetch_add(1, std::memory_order_relaxed);
  } else {
    exported_.fetch_add(batch.size(), std::memory_order_relaxed);
  }
  batch.clear();  // freed before the lock is taken again
  lock.lock();
  return failure;
}

void BatchProcessor::run() noexcept {
  std::unique_lock lock(mutex_);
  auto next_export = Clock::now() + config_.schedule_delay;
  while (!abandon_ && !draining_) {
    wake_.wait_until(lock, next_export, [&] {
      return abandon_ || draining_ || queue_.size() >= config_.max_export_batch_size;
    });
    if (abandon_ || draining_) break;
    // The timer is read after the wait, because a wake for a full batch may come before the delay
    // has passed.
    const bool timer = Clock::now() >= next_export;
    // A full batch goes at once; when the delay has passed, everything queued goes.
    while (!queue_.empty() && !abandon_ && !draining_ &&
           (timer || queue_.size() >= config_.max_export_batch_size)) {
      // When the timer fired, 1300 queued spans go out as batches of 512, 512 and 276; otherwise
      // only full batches go.
      send(lock, take_batch(), Clock::now() + config_.export_timeout);
    }
    next_export = Clock::now() + config_.schedule_delay;
  }
  std::optional<std::string> failure;
  while (draining_ && !abandon_ && !queue_.empty()) {
    // A little past the caller's limit, so that the caller, not the export, sees the
    // limit pass; the caller then cancels the export.
    const auto deadline =
        std::min(Clock::now() + config_.export_timeout, drain_deadline_ + std::chrono::milliseconds(200));
    auto result = send(lock, take_batch(), deadline);
    // An export cut off by the shut-down's limit reports the limit, as the caller does.
    if (result && Clock::now() >= drain_deadline_) result = timed_out(drain_limit_);
    // The first failure is kept; later batches are still sent.
    if (result && !failure) failure = std::move(result);
  }
  // Spans abandoned by a time-out or `stop_now` are dropped without being sent.
  if (abandon_) queue_.clear();
  drain_failure_ = std::move(failure);
  // `worker_done_` is set under the lock, so `shutdown`'s predicate cannot miss it.
  worker_done_ = true;
  finished_.notify_all();
}

std::optional<std::string> BatchProcessor::shutdown(std::chrono::milliseconds limit) {
  if (inherited()) {
    return std::string("the tracer provider belongs to the process this one was forked from");
  }
  // The exchange lets one call win; a second call, or a call after `stop_now`, gets the text
  // below.
  if (shut_down_.exchange(true, std::memory_order_acq_rel)) {
    return std::string("the tracer provider is already shut down");
  }
  std::unique_lock lock(mutex_);
  draining_ = true;
  drain_deadline_ = Clock::now() + limit;
  drain_limit_ = limit;
  wake_.notify_all();
  // On a time-out the lock is released before `cancel` so that the worker can lock it again to
  // finish; the thread is left for the destructor to join.
  if (!finished_.wait_until(lock, drain_deadline_, [&] { return worker_done_; })) {
    abandon_ = true;
    lock.unlock();
    exporter_->cancel();
    wake_.notify_all();
    return timed_out(limit);
  }
  auto failure = drain_failure_;
  lock.unlock();
  join_worker();
  return failure;
}

void BatchProcessor::stop_now() noexcept {
  if (inherited()) return;
  shut_down_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mutex_);
    abandon_ = true;
  }
  wake_.notify_all();
  exporter_->cancel();
  join_worker();
}

void BatchProcessor::join_worker() noexcept {
  // `shutdown` and `stop_now` may both try to join; this mutex keeps them from joining the same
  // thread at once.
  std::lock_guard lock(join_mutex_);
  if (worker_.joinable()) worker_.join();
}

BatchStats BatchProcessor::stats() const noexcept {
  return BatchStats{queued_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
                    exported_.load(std::memory_order_relaxed),
                    failed_batches_.load(std::memory_order_relaxed)};
}

}  // namespace vyrn::telemetry
