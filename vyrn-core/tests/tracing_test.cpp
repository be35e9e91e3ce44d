/*
 * Checks the tracing layer: Debug-style rendering of values, typed fields, and dispatch of events
 * and spans to subscribers. Macros such as VYRN_INFO and VYRN_INFO_SPAN consult the installed
 * filters before evaluating their arguments. Spans become current through enter() guards, events
 * record the current span's id, and a span stays open while any handle or child still refers to
 * it. ScopedSubscriber installs a listener for one test, while set_global_subscribers succeeds
 * only once per process, so that test runs in a death-test child.
 */
#include <vyrn/core/tracing.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace vyrn::tracing {
namespace {

// Optionals render as None or Some(...). Strings are quoted with their quotes and backslashes
// escaped, and numbers and bools are bare. A plain string is quoted without Some.
TEST(DebugRendering, OptionalValues) {
  struct Case {
    DebugText rendered;
    const char* expected;
  };
  const Case cases[] = {
      {debug(std::optional<std::string>()), "None"},
      {debug(std::optional<std::string>("u1")), "Some(\"u1\")"},
      {debug(std::optional<std::string>("")), "Some(\"\")"},
      {debug(std::optional<std::string>("say \"hi\" \\ bye")), "Some(\"say \\\"hi\\\" \\\\ bye\")"},
      {debug(std::optional<std::string_view>("caf\xc3\xa9")), "Some(\"caf\xc3\xa9\")"},
      {debug(std::optional<int>(10)), "Some(10)"},
      {debug(std::optional<std::int64_t>(-3)), "Some(-3)"},
      {debug(std::optional<std::uint64_t>(18446744073709551615ull)), "Some(18446744073709551615)"},
      {debug(std::optional<float>(0.5f)), "Some(0.5)"},
      {debug(std::optional<float>()), "None"},
      {debug(std::optional<bool>(true)), "Some(true)"},
      {debug(std::string("plain")), "\"plain\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rendered.text, c.expected);
}

TEST(DebugRendering, ControlCharactersNeverBreakTheLine) {
  EXPECT_EQ(render_debug(std::string_view("a\nb\r\tc")), "\"a\\nb\\r\\tc\"");
  // The explicit length 5 keeps the escape byte and the four characters after it.
  EXPECT_EQ(render_debug(std::string_view("\x1b[31m", 5)), "\"\\u{1b}[31m\"");
  // Length 3 is needed so the embedded NUL is not taken as the end of the text.
  EXPECT_EQ(render_debug(std::string_view("x\0y", 3)), "\"x\\0y\"");
  EXPECT_EQ(render_debug(std::string_view("\x7f")), "\"\\u{7f}\"");
}

TEST(DebugRendering, FloatsUseShortestDigitsOfTheirOwnType) {
  struct Case {
    std::string rendered;
    const char* expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {render_debug(0.5f), "0.5"},
      {render_debug(1.0f), "1.0"},
      {render_debug(10.0f), "10.0"},
      {render_debug(0.1f), "0.1"},                  // not 0.100000001 (its double value)
      {render_debug(0.1), "0.1"},
      {render_debug(std::nextafter(0.27f, 1.0f)), "0.27000004"},
      {render_debug(-0.0f), "-0.0"},
      {render_debug(0.0), "0.0"},
      {render_debug(123456.0), "123456.0"},
      {render_debug(1e15), "1000000000000000.0"},
      {render_debug(1e16), "1e16"},
      {render_debug(1.5e17f), "1.5e17"},
      {render_debug(0.0001), "0.0001"},
      {render_debug(0.00001), "1e-5"},
      {render_debug(-1.5e-7), "-1.5e-7"},
      {render_debug(nan), "NaN"},
      {render_debug(inf), "inf"},
      {render_debug(-inf), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rendered, c.expected);
}

TEST(Fields, ValuesKeepTheirKindAndPlainText) {
  // Field picks a variant alternative from the value's C++ type. A bool stays bool, size_t widens
  // to uint64_t, int to int64_t, C strings to std::string, and debug() results to DebugText.
  // field_value_text then gives plain text, with strings unquoted.
  const Field fields[] = {{"flag", true},         {"count", std::size_t{3}}, {"delta", -2},
                          {"score", 0.25},        {"name", "u1"},            {"owned", std::string("o")},
                          {"id", debug(std::optional<std::string>())}};
  EXPECT_TRUE(std::holds_alternative<bool>(fields[0].value));
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(fields[1].value));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(fields[2].value));
  EXPECT_TRUE(std::holds_alternative<double>(fields[3].value));
  EXPECT_TRUE(std::holds_alternative<std::string>(fields[4].value));
  EXPECT_TRUE(std::holds_alternative<DebugText>(fields[6].value));
  const char* texts[] = {"true", "3", "-2", "0.25", "u1", "o", "None"};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    EXPECT_EQ(field_value_text(fields[i].value), texts[i]) << fields[i].name;
  }
}

// Counts calls to counted, so a test can tell whether macro arguments were evaluated at all.
int g_evaluations = 0;
std::string counted(std::string text) {
  ++g_evaluations;
  return text;
}

// With no dispatcher installed, the macros skip both the message and the field expressions and
// return a disabled span. Entering that span leaves the current span disabled too.
TEST(Dispatch, NothingIsEvaluatedOrEmittedWhileNothingListens) {
  // The global dispatcher must be unset here, because it is installed only inside a death-test
  // child process.
  ASSERT_EQ(detail::g_dispatch.load(), nullptr);
  g_evaluations = 0;
  VYRN_ERROR("vyrn_test", counted("message"), {"field", counted("value")});
  auto span = VYRN_INFO_SPAN("vyrn_test", "op", {"field", counted("value")});
  EXPECT_TRUE(span.is_disabled());
  {
    auto entered = span.enter();
    EXPECT_TRUE(Span::current().is_disabled());
  }

  // A listener whose filter refuses the level: the arguments stay unevaluated as well.
  auto capture = std::make_shared<CapturingSubscriber>(Level::Warn);
  // A Warn threshold refuses Debug and Info, so neither that event nor that span evaluates its
  // arguments.
  ScopedSubscriber scoped(capture);
  VYRN_DEBUG("vyrn_test", counted("message"), {"field", counted("value")});
  auto info_span = VYRN_INFO_SPAN("vyrn_test", "op", {"field", counted("value")});
  EXPECT_TRUE(info_span.is_disabled());
  EXPECT_EQ(g_evaluations, 0);
  EXPECT_TRUE(capture->events().empty());
  EXPECT_TRUE(capture->spans().empty());

  VYRN_WARN("vyrn_test", counted("message"), {"field", counted("value")});
  // Warn passes, so the message and the one field are each evaluated once: two calls.
  EXPECT_EQ(g_evaluations, 2);
  EXPECT_EQ(capture->events().size(), 1u);
}

TEST(Dispatch, EventsNestInTheEnteredSpanAndSpansCloseAfterTheirChildren) {
  auto capture = std::make_shared<CapturingSubscriber>();
  ScopedSubscriber scoped(capture);

  VYRN_INFO("vyrn_test", "before");
  std::uint64_t outer_id = 0;
  std::uint64_t inner_id = 0;
  {
    auto outer = VYRN_INFO_SPAN("vyrn_store::search", "search", {"query", "q"}, {"limit", 5u},
                                {"user_id", debug(std::optional<std::string>("u1"))});
    auto entered = outer.enter();
    outer_id = outer.id();
    // An empty handle, filled inside the inner scope to keep that span alive after the scope ends.
    Span inner_handle;
    {
      auto inner = VYRN_SPAN(Level::Debug, "vyrn_store::search", "inner");
      inner_id = inner.id();
      auto inner_entered = inner.enter();
      VYRN_DEBUG("vyrn_store::search", "in inner", {"count", 2});
      inner_handle = inner;  // keeps the inner span open past its scope
    }
    VYRN_WARN("vyrn_store::search", "in outer", {"error", "Not found: x"});
    EXPECT_EQ(Span::current().id(), outer_id);
    // `outer` and `entered` end here; the inner span still holds its parent open.
    outer = Span();
    auto spans = capture->spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_FALSE(spans[0].closed);
    EXPECT_FALSE(spans[1].closed);
  }
  // Leaving the block destroys the guard and the remaining handles, so both spans close and no
  // span is current.
  EXPECT_TRUE(Span::current().is_disabled());
  VYRN_INFO("vyrn_test", "after");

  const auto spans = capture->spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "search");
  EXPECT_EQ(spans[0].target, "vyrn_store::search");
  // A root span has parent id 0, just as events outside any span carry span id 0.
  EXPECT_EQ(spans[0].parent_id, 0u);
  EXPECT_EQ(spans[0].field("query"), "q");
  EXPECT_EQ(spans[0].field("limit"), "5");
  // The debug() field keeps its rendered Some(...) text.
  EXPECT_EQ(spans[0].field("user_id"), "Some(\"u1\")");
  EXPECT_EQ(spans[1].parent_id, outer_id);
  EXPECT_TRUE(spans[0].closed);
  EXPECT_TRUE(spans[1].closed);

  const auto events = capture->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].span_id, 0u);
  EXPECT_EQ(events[1].message, "in inner");
  EXPECT_EQ(events[1].level, Level::Debug);
  EXPECT_EQ(events[1].span_id, inner_id);
  EXPECT_EQ(events[1].field("count"), "2");
  EXPECT_EQ(events[2].span_id, outer_id);
  EXPECT_EQ(events[2].span_name, "search");
  EXPECT_EQ(events[2].field("error"), "Not found: x");
  // field returns nullopt for a name the event does not carry.
  EXPECT_EQ(events[2].field("absent"), std::nullopt);
  EXPECT_EQ(events[3].span_id, 0u);
}

// Records the order in which spans close, to see that a parent outlives its children.
class CloseOrder : public Subscriber {
 public:
  // Admits every level and target, so every span's close reaches this subscriber.
  bool enabled(Level, std::string_view) const override { return true; }
  void on_span_open(const std::shared_ptr<const SpanData>&) override {}
  // Names are appended under the mutex, which the test also takes before reading them.
  void on_span_close(const SpanData& span) override {
    std::lock_guard lock(mutex);
    closed.push_back(std::string(span.name()));
  }
  void on_event(const Event&) override {}
  std::mutex mutex;
  std::vector<std::string> closed;
};

// The second install returns false and is ignored. The everything subscriber gets all three events
// and the span. store_warn gets only the Warn event on a vyrn_store target, and that event still
// carries the entered span's name, though store_warn recorded no span itself.
TEST(Dispatch, EachSubscriberSeesWhatItsOwnFilterAdmits) {
  auto everything = std::make_shared<CapturingSubscriber>();
  auto store_warn = std::make_shared<CapturingSubscriber>(
      [](Level level, std::string_view target) {
        return target.starts_with("vyrn_store") && level >= Level::Warn;
      });
  // Two subscribers at once, as telemetry installs them; tested through a process of its
  // own because the global dispatcher can be installed only once.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool first = set_global_subscribers({everything, store_warn});
        bool second = set_global_subscribers({std::make_shared<CapturingSubscriber>()});
        {
          auto span = VYRN_INFO_SPAN("vyrn_store::add", "add");
          auto entered = span.enter();
          VYRN_DEBUG("vyrn_store::add", "debug");
          VYRN_WARN("vyrn_store::add", "warn");
          VYRN_ERROR("vyrn_llm::openai", "other target");
        }
        const auto all = everything->events();
        const auto warned = store_warn->events();
        bool ok = first && !second && all.size() == 3 && everything->spans().size() == 1 &&
                  everything->spans()[0].closed && store_warn->spans().empty() &&
                  warned.size() == 1 && warned[0].message == "warn" &&
                  warned[0].span_name == "add";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Dispatch, ParentSpanClosesAfterItsLastChild) {
  auto order = std::make_shared<CloseOrder>();
  ScopedSubscriber scoped(order);
  Span child;
  {
    // The parent outlives its scope: the child, made while the parent was entered, holds it as
    // parent.
    auto parent = VYRN_INFO_SPAN("vyrn_test", "parent");
    auto entered = parent.enter();
    child = VYRN_INFO_SPAN("vyrn_test", "child");
  }
  {
    std::lock_guard lock(order->mutex);
    EXPECT_TRUE(order->closed.empty());
  }
  // Dropping the last child handle closes the child first, then the parent it kept open.
  child = Span();
  std::lock_guard lock(order->mutex);
  EXPECT_EQ(order->closed, (std::vector<std::string>{"child", "parent"}));
}

TEST(Dispatch, CarriedSpanReachesAnotherThreadAndDoesNotStay) {
  auto capture = std::make_shared<CapturingSubscriber>();
  ScopedSubscriber scoped(capture);

  auto span = VYRN_INFO_SPAN("vyrn_history::sqlite", "op");
  std::function<void()> job;
  {
    auto entered = span.enter();
    // in_current_span captures the span current when the job is wrapped, not when it runs.
    job = in_current_span([] { VYRN_INFO("vyrn_history::sqlite", "on the connection thread"); });
  }
  std::thread worker([&] {
    VYRN_INFO("vyrn_history::sqlite", "before the job");
    // Only during the job does the worker see the carried span. Before and after it, the worker
    // has no current span, and each event records the worker's own thread.
    job();
    VYRN_INFO("vyrn_history::sqlite", "after the job");
  });
  worker.join();

  const auto events = capture->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].span_id, 0u);
  EXPECT_EQ(events[1].span_id, span.id());
  EXPECT_NE(events[1].thread, std::this_thread::get_id());
  EXPECT_EQ(events[2].span_id, 0u);
}

TEST(Dispatch, CarryingNoSpanClearsTheReceiversCurrentSpan) {
  auto capture = std::make_shared<CapturingSubscriber>();
  ScopedSubscriber scoped(capture);
  // Wrapped outside any span, the job carries "no span". This replaces the receiver's current span
  // while the job runs, and the receiver's span is current again afterwards.
  auto job = in_current_span([] { VYRN_INFO("vyrn_test", "job"); });  // made outside any span
  auto span = VYRN_INFO_SPAN("vyrn_test", "receiver");
  auto entered = span.enter();
  job();
  VYRN_INFO("vyrn_test", "back");
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].span_id, 0u);
  EXPECT_EQ(events[1].span_id, span.id());
}

}  // namespace
}  // namespace vyrn::tracing
