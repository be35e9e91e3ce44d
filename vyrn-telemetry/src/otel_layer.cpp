#include "otel_layer.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace vyrn::telemetry {

namespace {
// Ids come from a per-thread generator seeded by the operating system.
std::mt19937_64& id_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed[2] = {0, 0};
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed[0] = static_cast<std::uint64_t>(std::random_device{}()) << 32 | std::random_device{}();
    }
    std::seed_seq sequence{seed[0], seed[0] >> 32, seed[1], seed[1] >> 32};
    return std::mt19937_64(sequence);
  }();
  return generator;
}

template <std::size_t N>
void fill_random_nonzero(std::array<std::uint8_t, N>& id) {
  auto& g = id_generator();
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      const std::uint64_t r = g();
      std::memcpy(id.data() + i, &r, std::min<std::size_t>(8, N - i));
    }
  } while (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; }));
}
}  // namespace

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

void OtelSubscriber::on_span_open(const std::shared_ptr<const tracing::SpanData>& span) {
  if (processor_->is_shut_down() || processor_->inherited()) return;
  SpanRecord record;
  bool parent_known = false;
  if (const auto& parent = span->parent()) {
    auto& s = shard(parent->id());
    std::lock_guard lock(s.mutex);
    if (auto it = s.open.find(parent->id()); it != s.open.end()) {
      record.trace_id = it->second.trace_id;
      record.parent_span_id = it->second.span_id;
      record.has_parent = true;
      parent_known = true;
    }
  }
  if (!parent_known) fill_random_nonzero(record.trace_id);
  fill_random_nonzero(record.span_id);
  record.name = span->name();
  record.start_unix_nano = unix_nanos(span->start_time());
  record.attributes = span->fields();
  auto& s = shard(span->id());
  std::lock_guard lock(s.mutex);
  s.open.emplace(span->id(), std::move(record));
}

void OtelSubscriber::on_event(const tracing::Event& event) {
  if (!event.span || processor_->inherited()) return;  // only events inside a span are exported
  // Copied before the lock is taken.
  EventRecord record{unix_nanos(std::chrono::system_clock::now()), std::string(event.message),
                     event.level, event.target,
                     std::vector<tracing::Field>(event.fields.begin(), event.fields.end())};
  auto& s = shard(event.span->id());
  std::lock_guard lock(s.mutex);
  auto it = s.open.find(event.span->id());
  if (it == s.open.end()) return;
  auto& span = it->second;
  if (span.events.size() >= kMaxEventsPerSpan) {
    ++span.dropped_events;
    return;
  }
  span.events.push_back(std::move(record));
}

void OtelSubscriber::on_span_close(const tracing::SpanData& span) {
  if (processor_->inherited()) return;
  SpanRecord record;
  {
    auto& s = shard(span.id());
    std::lock_guard lock(s.mutex);
    auto it = s.open.find(span.id());
    if (it == s.open.end()) return;
    record = std::move(it->second);
    s.open.erase(it);
  }
  record.end_unix_nano = unix_nanos(std::chrono::system_clock::now());
  processor_->on_end(std::move(record));
}

}  // namespace vyrn::telemetry
