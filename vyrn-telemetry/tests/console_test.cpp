// The console log: the VYRN_LOG filter, the line format and NO_COLOR.

#include "console.hpp"
#include "driver_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

namespace vyrn::telemetry {
namespace {

using testing::run_driver;
using tracing::Level;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

std::string strip_escapes(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') ++i;
    } else {
      out.push_back(line[i]);
    }
  }
  return out;
}

// What a filter admits, as one letter per level (T D I W E) or '-', for a few targets.
std::string admitted(const LogFilter& filter, std::string_view target) {
  std::string out;
  const char letters[] = "TDIWE";
  for (int l = 0; l < 5; ++l) {
    out.push_back(filter.enabled(static_cast<Level>(l), target) ? letters[l] : '-');
  }
  return out;
}

TEST(LogFilter, DirectivesTable) {
  struct Case {
    std::optional<std::string> text;
    std::string store;   // vyrn_store::add
    std::string search;  // vyrn_store::search
    std::string other;   // vyrn_llm::openai
  };
  const std::vector<Case> cases = {
      {std::nullopt, "----E", "----E", "----E"},  // unset: ERROR only
      {"", "----E", "----E", "----E"},
      {" , ,", "----E", "----E", "----E"},
      {"nonsense=loud,[span]", "----E", "----E", "----E"},  // nothing valid
      {"info", "--IWE", "--IWE", "--IWE"},
      {"DEBUG", "-DIWE", "-DIWE", "-DIWE"},
      {"off", "-----", "-----", "-----"},
      {"vyrn_store=debug", "-DIWE", "-DIWE", "-----"},  // no bare level: others off
      {"vyrn_store", "TDIWE", "TDIWE", "-----"},        // a bare target admits everything
      {"warn,vyrn_store=debug,vyrn_store::search=error", "-DIWE", "----E", "---WE"},
      {"vyrn_store::search=error,vyrn_store=debug,warn", "-DIWE", "----E", "---WE"},
      {"info, vyrn_store = trace ,bad=loud,{x}", "TDIWE", "TDIWE", "--IWE"},  // lenient
      {"vyrn_store=debug,vyrn_store=error", "----E", "----E", "-----"},      // last wins
      {"vyrn=info", "--IWE", "--IWE", "--IWE"},  // a prefix of the text, not of a path
      {"vyrn_store::a=trace", "TDIWE", "-----", "-----"},
  };
  for (const auto& c : cases) {
    const auto filter = LogFilter::parse(c.text);
    const std::string label = c.text ? "\"" + *c.text + "\"" : "unset";
    EXPECT_EQ(admitted(filter, "vyrn_store::add"), c.store) << label;
    EXPECT_EQ(admitted(filter, "vyrn_store::search"), c.search) << label;
    EXPECT_EQ(admitted(filter, "vyrn_llm::openai"), c.other) << label;
  }
}

TEST(LogFilter, MinLevelIsTheLeastSevereAdmitted) {
  EXPECT_EQ(LogFilter::parse(std::nullopt).min_level(), Level::Error);
  EXPECT_EQ(LogFilter::parse("warn,a=debug").min_level(), Level::Debug);
  EXPECT_EQ(LogFilter::parse("off").min_level(), Level::Error);
}

// The line: time, level, span path with fields, target, message, fields.
TEST(ConsoleLine, FormatWithAndWithoutColours) {
  auto capture = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber scoped(capture);
  auto span = VYRN_INFO_SPAN("vyrn_store::add", "add", {"user_id", tracing::debug(std::optional<std::string>("u"))});
  auto entered = span.enter();
  const tracing::Field fields[] = {{"error", "boom \"x\""}, {"count", 2}};
  const tracing::Event event{Level::Warn, "vyrn_store::add", "graph extraction\nfailed", fields,
                             span.data()};
  const auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1767322245123456));
  const auto filter = LogFilter::parse("info");
  EXPECT_EQ(format_event_line(event, filter, false, when),
            "2026-01-02T02:50:45.123456Z  WARN add{user_id=Some(\"u\")}: vyrn_store::add: graph "
            "extraction\\nfailed error=\"boom \\\"x\\\"\" count=2\n");
  // A span the filter does not admit is left out of the path.
  EXPECT_EQ(format_event_line(event, LogFilter::parse("warn"), false, when),
            "2026-01-02T02:50:45.123456Z  WARN vyrn_store::add: graph extraction\\nfailed "
            "error=\"boom \\\"x\\\"\" count=2\n");
  const auto coloured = format_event_line(event, filter, true, when);
  EXPECT_THAT(coloured, AllOf(HasSubstr("\x1b[33m WARN\x1b[0m"), HasSubstr("\x1b[1madd\x1b[0m")));
}

// The time in front of the line: UTC to the microsecond, the epoch for a clock before it.
TEST(ConsoleLine, TimestampsTable) {
  struct Case {
    std::int64_t micros;  // since the epoch
    const char* text;
  };
  const Case cases[] = {
      {1767322245123456, "2026-01-02T02:50:45.123456Z"},
      {0, "1970-01-01T00:00:00.000000Z"},
      {1, "1970-01-01T00:00:00.000001Z"},
      {-1500001, "1970-01-01T00:00:00.000000Z"},  // before 1970
  };
  const tracing::Event event{Level::Info, "t", "m", {}, nullptr};
  for (const auto& c : cases) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(c.micros));
    EXPECT_EQ(format_event_line(event, LogFilter::parse("info"), false, when),
              std::string(c.text) + "  INFO t: m\n")
        << c.micros;
  }
}

// The variables as the process sees them: VYRN_LOG chooses the lines, NO_COLOR the escapes.
TEST(ConsoleOutput, VariablesOfTheProcess) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> messages;  // the lines' messages, in order
    bool colours;
  };
  const std::vector<Case> cases = {
      {{}, {"inner error", "outer error", "outside any span"}, true},
      {{{"VYRN_LOG", "warn"}, {"NO_COLOR", "1"}},
       {"inner warn", "inner error", "outer warn", "outer error", "outside any span"}, false},
      {{{"VYRN_LOG", "vyrn_driver::inner=trace"}, {"NO_COLOR", ""}},
       {"inner trace", "inner debug", "inner info", "inner warn", "inner error"}, true},
      {{{"VYRN_LOG", "off,vyrn_driver::outer=info"}, {"NO_COLOR", "0"}},
       {"outer info", "outer warn", "outer error"}, false},
      {{{"VYRN_LOG", "???"}, {"NO_COLOR", "yes"}},
       {"inner error", "outer error", "outside any span"}, false},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    const auto run = run_driver({"init={\"otlp_endpoint\": \"http://127.0.0.1:1\"}", "emit"}, env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = run.out_lines();
    std::vector<std::string> messages;
    for (const auto& coloured : lines) {
      const auto line = strip_escapes(coloured);
      for (const auto& m : {"inner trace", "inner debug", "inner info", "inner warn", "inner error",
                            "outer trace", "outer debug", "outer info", "outer warn", "outer error",
                            "outside any span"}) {
        if (line.find(std::string(": ") + m) != std::string::npos) messages.push_back(m);
      }
    }
    const std::string label = c.env.count("VYRN_LOG") ? c.env.at("VYRN_LOG") : "unset";
    EXPECT_EQ(messages, c.messages) << label << "\n" << run.out;
    EXPECT_EQ(lines.size(), c.messages.size()) << label;
    for (const auto& line : lines) {
      if (c.colours) {
        EXPECT_THAT(line, HasSubstr("\x1b[")) << label;
      } else {
        EXPECT_THAT(line, Not(HasSubstr("\x1b"))) << label;
      }
    }
  }
}

// With everything admitted, the span path shows both spans with their fields.
TEST(ConsoleOutput, SpanPathOfAnEventInNestedSpans) {
  const auto run = run_driver({"init={\"otlp_endpoint\": \"http://127.0.0.1:1\"}", "emit"},
                              {{"VYRN_LOG", "trace"}, {"NO_COLOR", "1"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr(" DEBUG outer{note=\"first\" count=3}:inner{flag=true}: "
                                 "vyrn_driver::inner: inner debug n=2\n"));
}

// Lines written by ConsoleSubscriber itself, outside any span, at a fixed time.
constexpr std::string_view kTestTarget = "vyrn_telemetry::console_test";
const auto kLineTime = std::chrono::system_clock::time_point(std::chrono::microseconds(1767322245123456));

tracing::Event event_of(std::string_view who, const tracing::Field& pad) {
  return tracing::Event{Level::Info, kTestTarget, who, std::span(&pad, 1), nullptr};
}

// The console line of `who` with a text field of `pad` bytes, line feed included.
std::string line_of(std::string_view who, std::size_t pad) {
  const tracing::Field field{"pad", std::string(pad, 'x')};
  return format_event_line(event_of(who, field), LogFilter::parse("info"), false, kLineTime);
}

void emit(ConsoleSubscriber& console, std::string_view who, std::size_t pad) {
  const tracing::Field field{"pad", std::string(pad, 'x')};
  console.on_event(event_of(who, field));
}

// The lines of `text` with their timestamps set to kLineTime's; a line that does not
// start with one is left as it is.
std::vector<std::string> lines_at_line_time(const std::string& text) {
  static const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)");
  const std::string fixed = line_of("", 0).substr(0, 27);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? end : end + 1 - start);
    if (line.size() >= 27 && std::regex_match(line.substr(0, 27), stamp)) line.replace(0, 27, fixed);
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// What the read end of a pipe gets until every write end is closed.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Whether the thread is blocked in write(2), as /proc tells; waits up to 10 s.
bool wait_until_in_write(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const std::string in_write = std::to_string(SYS_write) + " ";
  for (int i = 0; i < 10000; ++i) {
    std::ifstream in(path);
    std::string now;
    std::getline(in, now);
    if (now.starts_with(in_write)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A child forked while a thread of its parent is in the middle of a line: the child
// prints its own line and nothing of the parent's. The console writes to a full pipe, so
// the parent's thread stays in its write until the test reads; the child is forked then
// and logs one line. The lines are short of PIPE_BUF, so each lands whole, and every line
// the pipe carries must be one of the lines logged, once. The stream's stdio buffer is
// of its own size, which holds a whole line, or shorter than a line: a line kept there
// would come out of the child again whole, or its first part glued to the child's line.
TEST(ConsoleOutput, AChildForkedInTheMiddleOfALinePrintsOnlyItsOwn) {
  struct Case {
    const char* name;
    std::size_t stdio_buffer;  // 0: the stream's own
  };
  for (const Case c : {Case{"the stream's own buffer", 0}, Case{"a buffer shorter than a line", 256}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const int capacity = fcntl(fds[1], F_SETPIPE_SZ, 1);  // the least: one page
    ASSERT_GT(capacity, 0);
    std::FILE* out = fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    std::array<char, 256> buffer;
    if (c.stdio_buffer != 0) setvbuf(out, buffer.data(), _IOFBF, c.stdio_buffer);
    ConsoleSubscriber console(LogFilter::parse("info"), false, out);

    emit(console, "first", 0);
    std::string got(4096, '\0');
    got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, read(fds[0], got.data(), got.size()))));
    std::string filler = line_of("filler", 0);
    filler = line_of("filler", static_cast<std::size_t>(capacity) - filler.size());
    ASSERT_EQ(write(fds[1], filler.data(), filler.size()), capacity);  // the pipe is full

    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
      writer_tid = gettid();
      emit(console, "parent", 3000);
    });
    while (writer_tid == 0) std::this_thread::yield();
    EXPECT_TRUE(wait_until_in_write(writer_tid)) << "the writing thread never blocked";
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);
      emit(console, "child", 0);
      _exit(0);
    }
    std::thread reader([&] { got += read_to_end(fds[0]); });
    int status = 0;
    EXPECT_NE(child, -1);
    EXPECT_TRUE(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0)
        << "child status " << status;
    writer.join();
    std::fclose(out);
    reader.join();
    close(fds[0]);
    EXPECT_THAT(lines_at_line_time(got),
                UnorderedElementsAreArray({line_of("first", 0), filler, line_of("parent", 3000),
                                           line_of("child", 0)}));
  }
}

// A non-blocking descriptor takes what fits and then refuses (EAGAIN) until its reader
// drains it: the writer waits for it and finishes the line, as on a blocking one. The
// pipe holds one page, less than the long line; the reader starts only once the pipe is
// full or the writer is done, so the writer always meets a full pipe, whenever it runs.
TEST(ConsoleOutput, ALongLineToANonBlockingPipeArrivesWholeBeforeTheNext) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int capacity = fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::FILE* out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  const std::size_t long_pad = static_cast<std::size_t>(capacity) + 2000;

  std::atomic<bool> written{false};
  std::string got;
  std::thread reader([&] {
    int queued = 0;
    while (!written && (ioctl(fds[0], FIONREAD, &queued) != 0 || queued < capacity)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    got = read_to_end(fds[0]);
  });
  {
    ConsoleSubscriber console(LogFilter::parse("info"), false, out);
    emit(console, "long", long_pad);
    emit(console, "next", 0);
  }
  written = true;
  std::fclose(out);
  reader.join();
  close(fds[0]);
  EXPECT_THAT(lines_at_line_time(got), ElementsAre(line_of("long", long_pad), line_of("next", 0)))
      << got.size() << " bytes arrived";
}

// What other code wrote to the stream and left in its buffer goes out before the line,
// also on a stream with no descriptor.
TEST(ConsoleOutput, TextLeftInTheStreamsBufferComesFirst) {
  const auto write_around_a_line = [](std::FILE* out) {
    ConsoleSubscriber console(LogFilter::parse("info"), false, out);
    std::fputs("before\n", out);
    emit(console, "line", 3);
    std::fputs("after\n", out);
    std::fclose(out);
  };
  const auto expected = lines_at_line_time("before\n" + line_of("line", 3) + "after\n");

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  write_around_a_line(fdopen(fds[1], "w"));
  EXPECT_EQ(lines_at_line_time(read_to_end(fds[0])), expected) << "a pipe";
  close(fds[0]);

  char* data = nullptr;
  std::size_t size = 0;
  write_around_a_line(open_memstream(&data, &size));
  EXPECT_EQ(lines_at_line_time(std::string(data, size)), expected) << "a memory stream";
  std::free(data);
}

}  // namespace
}  // namespace vyrn::telemetry
