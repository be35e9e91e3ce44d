#include "console.hpp"

#include <vyrn/core/fork.hpp>
#include <vyrn/core/text.hpp>
#include <vyrn/core/time.hpp>

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace vyrn::telemetry {

namespace {

// The directives are read byte by byte in ASCII: the C library's character classes follow
// the process's locale (an embedding interpreter sets it from the environment).
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The level index a word names (0 trace .. 4 error, 5 off), in any letter case.
std::optional<int> level_word(std::string_view word) {
  static constexpr std::string_view kWords[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    if (equals_ignoring_ascii_case(word, kWords[i])) return i;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// One line at a time, whichever stream. A forked child makes it afresh rather than have
// the fork wait for a write (which may wait on a reader of the stream): the lock guards
// no state of ours, and the C library gives the child its streams' locks free.
std::mutex g_write_mutex;
const ForkHandlers g_write_mutex_at_fork(&g_write_mutex, nullptr, nullptr,
                                         &renew_mutex_in_child);

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kItalic = "\x1b[3m";

const char* level_colour(tracing::Level level) {
  switch (level) {
    case tracing::Level::Trace: return "\x1b[35m";
    case tracing::Level::Debug: return "\x1b[34m";
    case tracing::Level::Info: return "\x1b[32m";
    case tracing::Level::Warn: return "\x1b[33m";
    case tracing::Level::Error: return "\x1b[31m";
  }
  return "";
}

// Texts quoted and escaped; everything else in its plain form.
std::string console_value(const tracing::FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return tracing::render_debug(*text);
  return tracing::field_value_text(value);
}

// The message with line breaks and other control characters escaped.
void append_message(std::string& out, std::string_view message) {
  const std::string quoted = tracing::render_debug(message);
  out.append(std::string_view(quoted).substr(1, quoted.size() - 2));
}

void append_fields(std::string& out, std::span<const tracing::Field> fields, bool colours) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    if (colours) out.append(kItalic);
    out.append(f.name);
    if (colours) out.append(kReset);
    out.push_back('=');
    out.append(console_value(f.value));
  }
}

// The date by arithmetic of our own: the C library's gmtime_r takes a lock of the whole
// process (its time zone's), which a forked child would find held by a parent's thread.
// A clock before 1970 reads as the epoch, seconds and microseconds alike.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point now) {
  const auto micros = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
  const std::string secs = format_timestamp(micros / 1000000);  // "...:SSZ"
  out.append(secs, 0, secs.size() - 1);
  fmt::format_to(std::back_inserter(out), ".{:06}Z", micros % 1000000);
}

// Waits until `fd` takes a write again, as a write to a blocking descriptor would. False
// when it cannot be waited for; a reader gone or an error is left to the write to report.
bool wait_writable(int fd) {
  pollfd watch{fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&watch, 1, -1);
    if (ready > 0) return (watch.revents & POLLNVAL) == 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

LogFilter LogFilter::parse(std::optional<std::string_view> text) {
  LogFilter filter;
  bool any_valid = false;
  std::optional<int> bare;
  std::vector<std::pair<std::string, int>> targets;
  const std::string_view all = text.value_or("");
  std::size_t start = 0;
  while (start <= all.size()) {
    const auto comma = all.find(',', start);
    const std::string_view piece =
        trim(all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = level_word(piece)) {
          bare = *level;
          any_valid = true;
        } else if (valid_target(piece)) {
          targets.emplace_back(std::string(piece), 0);
          any_valid = true;
        }
      } else {
        const auto target = trim(piece.substr(0, eq));
        const auto level = level_word(trim(piece.substr(eq + 1)));
        if (valid_target(target) && level) {
          targets.emplace_back(std::string(target), *level);
          any_valid = true;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!any_valid) {
    filter.default_ = static_cast<int>(tracing::Level::Error);
    return filter;
  }
  filter.default_ = bare.value_or(kOff);
  // A later directive for the same target replaces an earlier one.
  for (auto& t : targets) {
    auto same = std::find_if(filter.targets_.begin(), filter.targets_.end(),
                             [&](const auto& e) { return e.first == t.first; });
    if (same != filter.targets_.end()) {
      same->second = t.second;
    } else {
      filter.targets_.push_back(std::move(t));
    }
  }
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

LogFilter LogFilter::from_env() {
  const char* value = std::getenv("VYRN_LOG");
  return parse(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

bool LogFilter::enabled(tracing::Level level, std::string_view target) const noexcept {
  int admitted = default_;
  for (const auto& [prefix, lowest] : targets_) {
    if (target.starts_with(prefix)) {
      admitted = lowest;
      break;
    }
  }
  return static_cast<int>(level) >= admitted;
}

tracing::Level LogFilter::min_level() const noexcept {
  int lowest = default_;
  for (const auto& t : targets_) lowest = std::min(lowest, t.second);
  return lowest >= kOff ? tracing::Level::Error : static_cast<tracing::Level>(lowest);
}

bool console_colours_from_env() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

std::string format_event_line(const tracing::Event& event, const LogFilter& filter, bool colours,
                              std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(128);
  if (colours) out.append(kDim);
  append_timestamp(out, now);
  if (colours) out.append(kReset);
  out.push_back(' ');
  if (colours) out.append(level_colour(event.level));
  const auto name = tracing::level_name(event.level);
  out.append(5 - std::min<std::size_t>(5, name.size()), ' ');
  out.append(name);
  if (colours) out.append(kReset);
  out.push_back(' ');

  std::vector<const tracing::SpanData*> path;
  for (const tracing::SpanData* s = event.span.get(); s != nullptr; s = s->parent().get()) {
    if (filter.enabled(s->level(), s->target())) path.push_back(s);
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (colours) out.append(kBold);
    out.append((*it)->name());
    if (colours) out.append(kReset);
    if (!(*it)->fields().empty()) {
      out.push_back('{');
      append_fields(out, (*it)->fields(), colours);
      out.push_back('}');
    }
    out.push_back(':');
  }
  if (!path.empty()) out.push_back(' ');

  if (colours) out.append(kDim);
  out.append(event.target);
  out.push_back(':');
  if (colours) out.append(kReset);
  out.push_back(' ');
  append_message(out, event.message);
  if (!event.fields.empty()) {
    out.push_back(' ');
    append_fields(out, event.fields, colours);
  }
  out.push_back('\n');
  return out;
}

// A line goes to the stream's descriptor in one write(2), never through its stdio
// buffer: glibc gives a forked child its parent's buffers as they are, so a line that a
// parent's thread had half written there would be printed again, in part, by the child.
// What others left in the buffer goes out first, so the order they wrote in holds. A line
// longer than PIPE_BUF may still meet another process's writes in a pipe. A non-blocking
// descriptor that is full is waited for, so the line is finished rather than cut.
void ConsoleSubscriber::on_event(const tracing::Event& event) {
  const std::string line = format_event_line(event, filter_, colours_, std::chrono::system_clock::now());
  std::lock_guard lock(g_write_mutex);
  std::fflush(out_);
  const int fd = fileno(out_);
  if (fd < 0) {  // a stream with no descriptor (a memory stream)
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    return;
  }
  std::string_view left = line;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd)) continue;
      return;  // a closed or failing stream: the line is lost, as stdio would lose it
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vyrn::telemetry
