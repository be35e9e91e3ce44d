#pragma once
// The tracing facility: levels, targets, spans and events with named fields, one global
// dispatcher, and a capturing subscriber for tests.
//
// Emitting:
//
//   VYRN_DEBUG("vyrn_store::search", "classified query", {"task_type", "General"});
//   VYRN_WARN("vyrn_store::search", "graph search failed", {"error", e.to_string()});
//
//   auto span = VYRN_INFO_SPAN("vyrn_store::search", "search",
//                              {"query", query}, {"limit", limit},
//                              {"user_id", tracing::debug(user_id)});
//   auto entered = span.enter();   // events and child spans below now nest in it
//
// Targets, span names and field names must be string literals (they are kept as views).
// The macros evaluate their message and field arguments only when something listens: with
// no dispatcher installed an event or span costs one atomic load. A span that no
// subscriber enables is the empty Span: entering it changes nothing.
//
// The current span belongs to the running task, not to the thread: a coroutine spawned
// through the runtime (runtime.hpp) keeps its current span across threads, because the
// runtime's executor restores it around every handler it runs. Work handed to a plain
// thread carries it explicitly with `in_current_span(f)` or `Span::current()`.

#include <vyrn/core/fork.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vyrn::tracing {

// Severity, least severe first; a filter admits a level and everything more severe.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

// ---------------------------------------------------------------------------------------
// Field values

// A value already written in its debug rendering (see `debug`): subscribers print it as
// it is, where a plain text may be quoted.
struct DebugText {
  std::string text;
  friend bool operator==(const DebugText&, const DebugText&) = default;
};

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string, DebugText>;

namespace detail {
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> &&
                   !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>;

template <class T>
FieldValue to_field_value(T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, FieldValue> || std::is_same_v<U, DebugText>) {
    return FieldValue(std::forward<T>(v));
  } else if constexpr (std::is_same_v<U, bool>) {
    return FieldValue(static_cast<bool>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return FieldValue(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return FieldValue(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return FieldValue(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return FieldValue(std::string(std::forward<T>(v)));
  } else {
    static_assert(TextLike<U>, "a field value is a flag, a number, a text or a DebugText");
    return FieldValue(std::string(std::string_view(v)));
  }
}
}  // namespace detail

// One named field of a span or an event. `name` must be a string literal.
struct Field {
  std::string_view name;
  FieldValue value;

  template <class V>
  Field(std::string_view field_name, V&& v)
      : name(field_name), value(detail::to_field_value(std::forward<V>(v))) {}
};

// The plain text of a value: texts and debug texts as they are, flags as "true"/"false",
// numbers in decimal (floating point in its shortest round-trip form).
std::string field_value_text(const FieldValue& value);

// ---------------------------------------------------------------------------------------
// Debug rendering
//
// A text is written in double quotes with `"` and `\` escaped by a backslash (control
// characters as \n, \r, \t, \0 or \u{XX}, so one value never spans several log lines);
// flags as true/false; integers in decimal; floating point numbers with the shortest
// digits that read back to the same value of their own type, always with a fractional
// part or an exponent ("10.0", "0.5", "1e-7", "1e16"; "NaN", "inf", "-inf"). An
// optional value is "None" when absent, else "Some(" + the rendering + ")":
// "None", "Some(\"u1\")", "Some(10)", "Some(0.5)".

std::string render_debug(std::string_view text);
std::string render_debug(bool value);
std::string render_debug(std::int64_t value);
std::string render_debug(std::uint64_t value);
std::string render_debug(float value);
std::string render_debug(double value);

namespace detail {
template <class T>
std::string render_any(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return render_debug(static_cast<bool>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return render_debug(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return render_debug(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
    return render_debug(v);
  } else {
    static_assert(TextLike<U>, "debug() renders flags, numbers and texts");
    return render_debug(std::string_view(v));
  }
}
}  // namespace detail

// The debug rendering of a value or of an optional value, as a field value.
template <class T>
DebugText debug(const T& value) {
  return DebugText{detail::render_any(value)};
}
template <class T>
DebugText debug(const std::optional<T>& value) {
  if (!value) return DebugText{"None"};
  return DebugText{"Some(" + detail::render_any(*value) + ")"};
}

// ---------------------------------------------------------------------------------------
// Spans

class Subscriber;
namespace detail {
struct Dispatch;
class TaskContext;
}  // namespace detail

// What subscribers see of a span. Immutable once opened; shared by the span's handles,
// by its child spans and by captured contexts. The span closes (subscribers get
// `on_span_close`) when the last of them is released, so a parent closes after its
// children.
class SpanData {
 public:
  SpanData(const SpanData&) = delete;
  SpanData& operator=(const SpanData&) = delete;
  ~SpanData();

  std::uint64_t id() const noexcept { return id_; }  // unique in the process, never 0
  Level level() const noexcept { return level_; }
  std::string_view target() const noexcept { return target_; }
  std::string_view name() const noexcept { return name_; }
  const std::vector<Field>& fields() const noexcept { return fields_; }
  // The span that was current where this one was opened, if any.
  const std::shared_ptr<const SpanData>& parent() const noexcept { return parent_; }
  std::uint64_t parent_id() const noexcept { return parent_ ? parent_->id() : 0; }
  std::chrono::system_clock::time_point start_time() const noexcept { return start_; }

 private:
  friend struct detail::Dispatch;
  SpanData() = default;

  std::uint64_t id_ = 0;
  Level level_ = Level::Info;
  std::string_view target_;
  std::string_view name_;
  std::vector<Field> fields_;
  std::shared_ptr<const SpanData> parent_;
  std::shared_ptr<void> operation_;  // the operation it belongs to; released after the close
  std::chrono::system_clock::time_point start_;
  const detail::Dispatch* dispatch_ = nullptr;  // the dispatcher that opened it
  std::uint64_t subscriber_mask_ = 0;           // which of its subscribers took it
};

// A handle to a span; the empty handle is the disabled span.
class Span {
 public:
  // Undoes one `enter()` (or one carried context) when it goes out of scope, in the same
  // task even when that task has moved to another thread meanwhile.
  class [[nodiscard]] Entered {
   public:
    Entered() = default;
    Entered(Entered&& other) noexcept;
    Entered& operator=(Entered&&) = delete;
    Entered(const Entered&) = delete;
    ~Entered();

   private:
    friend class Span;
    std::shared_ptr<detail::TaskContext> context_;
    std::shared_ptr<const SpanData> previous_;
    bool active_ = false;
  };

  Span() = default;
  explicit Span(std::shared_ptr<const SpanData> data) : data_(std::move(data)) {}

  bool is_disabled() const noexcept { return data_ == nullptr; }
  std::uint64_t id() const noexcept { return data_ ? data_->id() : 0; }
  const std::shared_ptr<const SpanData>& data() const noexcept { return data_; }

  // Makes this span the current span of the running task (or plain thread) until the
  // returned guard ends. Entering the disabled span changes nothing.
  Entered enter() const;
  // Makes exactly this span current, the empty one included: used to carry a task's
  // context to another thread.
  Entered enter_exactly() const;

  // The current span of the running task (or plain thread); empty when there is none.
  static Span current();

 private:
  std::shared_ptr<const SpanData> data_;
};

// Wraps `f` so that, wherever it is called, it runs with the span that is current here
// and now: the way to hand work to the SQLite connection thread or a delivery thread.
template <class F>
auto in_current_span(F&& f) {
  return [span = Span::current(), fn = std::forward<F>(f)](auto&&... args) mutable -> decltype(auto) {
    auto entered = span.enter_exactly();
    return fn(std::forward<decltype(args)>(args)...);
  };
}

// ---------------------------------------------------------------------------------------
// Events and subscribers

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;                 // valid during the call only
  std::span<const Field> fields;            // valid during the call only
  std::shared_ptr<const SpanData> span;     // the span current where it was emitted
};

// A receiver of spans and events. Calls arrive from any thread at once; an implementation
// synchronises itself. It must not throw (anything thrown is dropped).
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Its filter: whether it wants a span or event of this level under this target.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // The least severe level it may ever enable; lets the dispatcher skip without asking.
  virtual Level min_level() const { return Level::Trace; }
  virtual void on_span_open(const std::shared_ptr<const SpanData>& span) = 0;
  virtual void on_span_close(const SpanData& span) = 0;
  virtual void on_event(const Event& event) = 0;
};

// Installs the process's global dispatcher with these subscribers (each keeps its own
// filter). Happens at most once per process: returns false, changing nothing, when a
// global dispatcher was installed before. Spans and events from before are not replayed.
bool set_global_subscribers(std::vector<std::shared_ptr<Subscriber>> subscribers);

// The text of the refusal above, for callers that report it.
inline constexpr std::string_view kGlobalAlreadySet =
    "a global default trace dispatcher has already been set";

// Tests only: replaces whatever dispatcher is active (installed or not) with one holding
// `subscriber`, and puts the previous one back when it ends. Spans opened meanwhile still
// close on the subscriber that saw them open.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  detail::Dispatch* previous_;
};

// ---------------------------------------------------------------------------------------
// Capturing subscriber (tests)

struct CapturedField {
  std::string name;
  FieldValue value;
  std::string text() const { return field_value_text(value); }
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;
  std::uint64_t span_id = 0;       // 0: emitted outside any span
  std::string span_name;           // "" when outside any span
  std::thread::id thread;
  // The field's plain text (field_value_text), or nothing when the event has no such field.
  std::optional<std::string> field(std::string_view name) const;
};

struct CapturedSpan {
  std::uint64_t id = 0;
  std::uint64_t parent_id = 0;
  Level level;
  std::string target;
  std::string name;
  std::vector<CapturedField> fields;
  bool closed = false;
  std::optional<std::string> field(std::string_view name) const;
};

// Installed, it is state of the whole process that a forked child goes on using: a fork
// waits for the thread that holds its lock, and the child finds the lock free and the
// captures whole (the child's captures go on from the parent's).
class CapturingSubscriber : public Subscriber {
 public:
  using Filter = std::function<bool(Level, std::string_view target)>;
  // Takes everything at `min` and above.
  explicit CapturingSubscriber(Level min = Level::Trace);
  explicit CapturingSubscriber(Filter filter);

  bool enabled(Level level, std::string_view target) const override;
  void on_span_open(const std::shared_ptr<const SpanData>& span) override;
  void on_span_close(const SpanData& span) override;
  void on_event(const Event& event) override;

  // Snapshots, in arrival order (spans in opening order).
  std::vector<CapturedEvent> events() const;
  std::vector<CapturedSpan> spans() const;
  // Events with this message, in arrival order.
  std::vector<CapturedEvent> events_with_message(std::string_view message) const;
  void clear();
  // Waits until `ready(events)` holds or `limit` passes; returns whether it holds. For
  // events emitted by detached work; the limit is a safety bound, not a measurement.
  bool wait_until(const std::function<bool(const std::vector<CapturedEvent>&)>& ready,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  static void before_fork(void* self) noexcept;
  static void after_fork_in_parent(void* self) noexcept;
  static void after_fork_in_child(void* self) noexcept;

  Filter filter_;
  Level min_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CapturedEvent> events_;
  std::vector<CapturedSpan> spans_;
  // Last: handed over at forks only while everything above exists.
  ForkHandlers at_fork_{this, &before_fork, &after_fork_in_parent, &after_fork_in_child};
};

// ---------------------------------------------------------------------------------------
// Emission (use the macros below)

namespace detail {
// Null while nothing listens; the one atomic load of the disabled path.
extern std::atomic<Dispatch*> g_dispatch;

// Task contexts: the current span of one task. The runtime's executor makes a task's
// context the thread's current one around every handler of that task (runtime.hpp);
// a thread outside any task uses a context of its own.
// A new context whose current span is the one current here (inherit) or none. An
// inheriting context belongs to the operation of the current one.
std::shared_ptr<TaskContext> new_task_context(bool inherit_current_span);
// The first context of an operation. Every span opened in it or in the contexts made
// from it (inheriting) holds `operation` until the span closes; so once whoever runs the
// operation lets go of it after its end, it is released when the operation's last span
// closes.
std::shared_ptr<TaskContext> new_operation_context(bool inherit_current_span,
                                                   const std::shared_ptr<void>& operation);
// Makes `context` current on this thread and returns the one it replaces; the caller
// passes that back to `leave_task` when its handler ends.
TaskContext* enter_task(TaskContext* context) noexcept;
void leave_task(TaskContext* previous) noexcept;
// Whether this thread is inside a handler of some task right now.
bool in_task() noexcept;

bool enabled(Level level, std::string_view target) noexcept;
void emit_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) noexcept;
Span open_span(Level level, std::string_view target, std::string_view name,
               std::initializer_list<Field> fields);
}  // namespace detail

}  // namespace vyrn::tracing

// An event: level is a vyrn::tracing::Level, target a string literal, message anything
// convertible to std::string_view (a fmt::format(...) result included), then fields as
// {"name", value} pairs. Nothing after the level and target is evaluated unless enabled.
#define VYRN_EVENT(level, target, message, ...)                                              \
  do {                                                                                       \
    if (::vyrn::tracing::detail::g_dispatch.load(std::memory_order_acquire) != nullptr &&    \
        ::vyrn::tracing::detail::enabled((level), (target))) {                               \
      ::vyrn::tracing::detail::emit_event((level), (target), (message), {__VA_ARGS__});      \
    }                                                                                        \
  } while (false)

#define VYRN_TRACE(target, message, ...) \
  VYRN_EVENT(::vyrn::tracing::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VYRN_DEBUG(target, message, ...) \
  VYRN_EVENT(::vyrn::tracing::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VYRN_INFO(target, message, ...) \
  VYRN_EVENT(::vyrn::tracing::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VYRN_WARN(target, message, ...) \
  VYRN_EVENT(::vyrn::tracing::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VYRN_ERROR(target, message, ...) \
  VYRN_EVENT(::vyrn::tracing::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)

// A span (a vyrn::tracing::Span), opened now with the current span as its parent; the
// disabled Span when nothing enables its level and target, in which case the fields are
// not evaluated. Enter it with `.enter()`.
#define VYRN_SPAN(level, target, name, ...)                                                  \
  ((::vyrn::tracing::detail::g_dispatch.load(std::memory_order_acquire) == nullptr ||      \
    !::vyrn::tracing::detail::enabled((level), (target)))                                    \
       ? ::vyrn::tracing::Span()                                                             \
       : ::vyrn::tracing::detail::open_span((level), (target), (name), {__VA_ARGS__}))

#define VYRN_INFO_SPAN(target, name, ...) \
  VYRN_SPAN(::vyrn::tracing::Level::Info, target, name __VA_OPT__(, ) __VA_ARGS__)
