#include <vyrn/core/tracing.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>

#include "kept.hpp"

namespace vyrn::tracing {

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// ---------------------------------------------------------------------------------------
// Debug rendering

namespace {

// Writes a float in the shortest digits that read back to the same value of its type,
// in positional form between 1e-4 and 1e16 and in exponent form outside that range.
template <class F>
std::string render_float(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));  // "-d.ddde+XX"

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  auto exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const F magnitude = std::fabs(value);
  const bool exponent_form =
      magnitude != F(0) && (magnitude < F(1e-4) || magnitude >= F(1e16));
  if (exponent_form) {
    out.push_back(digits.front());
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(exponent));
    return out;
  }
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return out;
  }
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out.append(digits);
    out.append(int_len - digits.size(), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
  return out;
}

std::string shortest_double(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

}  // namespace

std::string render_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default: {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(u));
          out.append(buffer);
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string render_debug(bool value) { return value ? "true" : "false"; }
std::string render_debug(std::int64_t value) { return std::to_string(value); }
std::string render_debug(std::uint64_t value) { return std::to_string(value); }
std::string render_debug(float value) { return render_float(value); }
std::string render_debug(double value) { return render_float(value); }

std::string field_value_text(const FieldValue& value) {
  struct Visitor {
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return shortest_double(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const DebugText& v) const { return v.text; }
  };
  return std::visit(Visitor{}, value);
}

// ---------------------------------------------------------------------------------------
// Task contexts

namespace detail {

class TaskContext : public std::enable_shared_from_this<TaskContext> {
 public:
  std::shared_ptr<const SpanData> span;
  // The operation this task belongs to, while it runs; every span opened in the task
  // keeps it until the span closes.
  std::weak_ptr<void> operation;
};

namespace {
thread_local TaskContext* t_task = nullptr;                   // set around task handlers
thread_local std::shared_ptr<TaskContext> t_thread_context;   // the thread's own

TaskContext& current_context() {
  if (t_task != nullptr) return *t_task;
  if (!t_thread_context) t_thread_context = std::make_shared<TaskContext>();
  return *t_thread_context;
}
}  // namespace

std::shared_ptr<TaskContext> new_task_context(bool inherit_current_span) {
  auto context = std::make_shared<TaskContext>();
  if (inherit_current_span) {
    const TaskContext& current = current_context();
    context->span = current.span;
    context->operation = current.operation;
  }
  return context;
}

std::shared_ptr<TaskContext> new_operation_context(bool inherit_current_span,
                                                   const std::shared_ptr<void>& operation) {
  auto context = std::make_shared<TaskContext>();
  if (inherit_current_span) context->span = current_context().span;
  context->operation = operation;
  return context;
}

TaskContext* enter_task(TaskContext* context) noexcept {
  TaskContext* previous = t_task;
  t_task = context;
  return previous;
}

void leave_task(TaskContext* previous) noexcept { t_task = previous; }

bool in_task() noexcept { return t_task != nullptr; }

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Spans

Span::Entered::Entered(Entered&& other) noexcept
    : context_(std::move(other.context_)),
      previous_(std::move(other.previous_)),
      active_(std::exchange(other.active_, false)) {}

Span::Entered::~Entered() {
  if (active_) context_->span = std::move(previous_);
}

Span::Entered Span::enter() const {
  if (!data_) return Entered{};
  return enter_exactly();
}

Span::Entered Span::enter_exactly() const {
  Entered entered;
  auto& context = detail::current_context();
  entered.context_ = context.shared_from_this();
  entered.previous_ = std::exchange(context.span, data_);
  entered.active_ = true;
  return entered;
}

Span Span::current() { return Span(detail::current_context().span); }

// ---------------------------------------------------------------------------------------
// Dispatch

namespace detail {

std::atomic<Dispatch*> g_dispatch{nullptr};

struct Dispatch {
  static constexpr std::size_t kMaxSubscribers = 64;

  explicit Dispatch(std::vector<std::shared_ptr<Subscriber>> subs) : subscribers(std::move(subs)) {
    if (subscribers.size() > kMaxSubscribers) subscribers.resize(kMaxSubscribers);
    min_level = Level::Error;
    for (const auto& s : subscribers) {
      if (s->min_level() < min_level) min_level = s->min_level();
    }
    if (subscribers.empty()) min_level = Level::Error;
  }

  static bool wants(const Subscriber& s, Level level, std::string_view target) noexcept {
    try {
      return level >= s.min_level() && s.enabled(level, target);
    } catch (...) {
      return false;
    }
  }

  bool enabled(Level level, std::string_view target) const noexcept {
    if (level < min_level) return false;
    for (const auto& s : subscribers) {
      if (wants(*s, level, target)) return true;
    }
    return false;
  }

  void event(Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields) const noexcept {
    if (level < min_level) return;
    try {
      Event ev{level, target, message, std::span<const Field>(fields.begin(), fields.size()),
               current_context().span};
      for (const auto& s : subscribers) {
        if (!wants(*s, level, target)) continue;
        try {
          s->on_event(ev);
        } catch (...) {
        }
      }
    } catch (...) {
    }
  }

  Span open(Level level, std::string_view target, std::string_view name,
            std::initializer_list<Field> fields) const {
    if (level < min_level) return Span();
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
      if (wants(*subscribers[i], level, target)) mask |= std::uint64_t{1} << i;
    }
    if (mask == 0) return Span();

    static std::atomic<std::uint64_t> next_id{1};
    std::shared_ptr<SpanData> data(new SpanData());
    data->id_ = next_id.fetch_add(1, std::memory_order_relaxed);
    data->level_ = level;
    data->target_ = target;
    data->name_ = name;
    data->fields_.assign(fields.begin(), fields.end());
    const TaskContext& context = current_context();
    data->parent_ = context.span;
    data->operation_ = context.operation.lock();
    data->start_ = std::chrono::system_clock::now();
    data->dispatch_ = this;
    data->subscriber_mask_ = mask;

    std::shared_ptr<const SpanData> shared = data;
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
      if ((mask >> i & 1) == 0) continue;
      try {
        subscribers[i]->on_span_open(shared);
      } catch (...) {
      }
    }
    return Span(std::move(shared));
  }

  void close(const SpanData& span) const noexcept {
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
      if ((span.subscriber_mask_ >> i & 1) == 0) continue;
      try {
        subscribers[i]->on_span_close(span);
      } catch (...) {
      }
    }
  }

  std::vector<std::shared_ptr<Subscriber>> subscribers;
  Level min_level;
};

namespace {
// Dispatchers are never freed: a thread may still hold one it loaded a moment before it
// was replaced, and spans close on the dispatcher that opened them. They stay reachable
// from the process's kept objects (test replacements are the only ones besides the
// global one).
Dispatch* keep(std::unique_ptr<Dispatch> dispatch) {
  Dispatch* kept = dispatch.release();
  vyrn::detail::keep_for_good(kept);
  return kept;
}
}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  return d != nullptr && d->enabled(level, target);
}

void emit_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) noexcept {
  if (const Dispatch* d = g_dispatch.load(std::memory_order_acquire)) {
    d->event(level, target, message, fields);
  }
}

Span open_span(Level level, std::string_view target, std::string_view name,
               std::initializer_list<Field> fields) {
  const Dispatch* d = g_dispatch.load(std::memory_order_acquire);
  return d != nullptr ? d->open(level, target, name, fields) : Span();
}

}  // namespace detail

SpanData::~SpanData() {
  if (dispatch_ != nullptr) dispatch_->close(*this);
}

bool set_global_subscribers(std::vector<std::shared_ptr<Subscriber>> subscribers) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;
  auto* d = detail::keep(std::make_unique<detail::Dispatch>(std::move(subscribers)));
  detail::g_dispatch.store(d, std::memory_order_release);
  return true;
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber) {
  std::vector<std::shared_ptr<Subscriber>> subs;
  subs.push_back(std::move(subscriber));
  auto* d = detail::keep(std::make_unique<detail::Dispatch>(std::move(subs)));
  previous_ = detail::g_dispatch.exchange(d, std::memory_order_acq_rel);
}

ScopedSubscriber::~ScopedSubscriber() {
  detail::g_dispatch.store(previous_, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------
// Capturing subscriber

namespace {
std::vector<CapturedField> capture_fields(std::span<const Field> fields) {
  std::vector<CapturedField> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(CapturedField{std::string(f.name), f.value});
  return out;
}

std::optional<std::string> find_field(const std::vector<CapturedField>& fields,
                                      std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) return f.text();
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  return find_field(fields, name);
}

std::optional<std::string> CapturedSpan::field(std::string_view name) const {
  return find_field(fields, name);
}

CapturingSubscriber::CapturingSubscriber(Level min) : min_(min) {}

CapturingSubscriber::CapturingSubscriber(Filter filter)
    : filter_(std::move(filter)), min_(Level::Trace) {}

bool CapturingSubscriber::enabled(Level level, std::string_view target) const {
  if (filter_) return filter_(level, target);
  return level >= min_;
}

void CapturingSubscriber::on_span_open(const std::shared_ptr<const SpanData>& span) {
  CapturedSpan captured;
  captured.id = span->id();
  captured.parent_id = span->parent_id();
  captured.level = span->level();
  captured.target = std::string(span->target());
  captured.name = std::string(span->name());
  captured.fields = capture_fields(span->fields());
  {
    std::lock_guard lock(mutex_);
    spans_.push_back(std::move(captured));
  }
  changed_.notify_all();
}

void CapturingSubscriber::on_span_close(const SpanData& span) {
  {
    std::lock_guard lock(mutex_);
    for (auto& s : spans_) {
      if (s.id == span.id()) s.closed = true;
    }
  }
  changed_.notify_all();
}

void CapturingSubscriber::on_event(const Event& event) {
  CapturedEvent captured;
  captured.level = event.level;
  captured.target = std::string(event.target);
  captured.message = std::string(event.message);
  captured.fields = capture_fields(event.fields);
  if (event.span) {
    captured.span_id = event.span->id();
    captured.span_name = std::string(event.span->name());
  }
  captured.thread = std::this_thread::get_id();
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(captured));
  }
  changed_.notify_all();
}

std::vector<CapturedEvent> CapturingSubscriber::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedSpan> CapturingSubscriber::spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}

std::vector<CapturedEvent> CapturingSubscriber::events_with_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void CapturingSubscriber::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  spans_.clear();
}

void CapturingSubscriber::before_fork(void* self) noexcept {
  static_cast<CapturingSubscriber*>(self)->mutex_.lock();
}

void CapturingSubscriber::after_fork_in_parent(void* self) noexcept {
  static_cast<CapturingSubscriber*>(self)->mutex_.unlock();
}

// The lock, and whatever the condition variable knew of waiters, are the parent's threads'.
void CapturingSubscriber::after_fork_in_child(void* self) noexcept {
  auto& subscriber = *static_cast<CapturingSubscriber*>(self);
  renew_mutex_in_child(&subscriber.mutex_);
  new (&subscriber.changed_) std::condition_variable;
}

bool CapturingSubscriber::wait_until(
    const std::function<bool(const std::vector<CapturedEvent>&)>& ready,
    std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ready(events_); });
}

}  // namespace vyrn::tracing
