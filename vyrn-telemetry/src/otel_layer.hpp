#pragma once
// The export side of the subscriber: turns every span of the tracing facility into an
// OTLP span (random trace and span ids, the parent's ids, start and end times, the span's
// fields as attributes) and every event inside a span into a span event (level and target
// as attributes besides its fields). It has no filter. Finished spans go to the batch
// processor. In a forked child it takes nothing (nor its open spans' locks): the
// processor it feeds is the parent's.

#include "batch.hpp"

#include <vyrn/core/tracing.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vyrn::telemetry {

class OtelSubscriber final : public tracing::Subscriber {
 public:
  explicit OtelSubscriber(std::shared_ptr<BatchProcessor> processor)
      : processor_(std::move(processor)) {}

  bool enabled(tracing::Level, std::string_view) const override { return true; }
  tracing::Level min_level() const override { return tracing::Level::Trace; }
  void on_span_open(const std::shared_ptr<const tracing::SpanData>& span) override;
  void on_span_close(const tracing::SpanData& span) override;
  void on_event(const tracing::Event& event) override;

 private:
  // Spans still open, by the facility's span id; sharded so that threads working in
  // different spans rarely meet on one lock.
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, SpanRecord> open;
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard(std::uint64_t id) { return shards_[id % kShards]; }

  std::shared_ptr<BatchProcessor> processor_;
  std::array<Shard, kShards> shards_;
};

// Nanoseconds since the Unix epoch.
std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) noexcept;

}  // namespace vyrn::telemetry
