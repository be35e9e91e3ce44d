#include "bolt/connection.hpp"

#include <vyrn/core/keep_alive.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <optional>

namespace vyrn::graph::bolt {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kUserAgent = "vyrn/0.1";

// 0x6060B017, then four proposals of four bytes: (reserved, range, minor, major).
constexpr std::array<unsigned char, 20> kHandshake{
    0x60, 0x60, 0xB0, 0x17,  //
    0x00, 0x04, 0x04, 0x05,  // 5.4 down to 5.0
    0x00, 0x00, 0x04, 0x04,  // 4.4
    0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00};

bool closed_by_peer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

BoltError transfer_error(const Address& address, const boost::system::error_code& ec) {
  if (closed_by_peer(ec)) {
    return BoltError(BoltError::Kind::Connect,
                     "connection to " + address.shown + " closed by the server");
  }
  return BoltError(BoltError::Kind::Connect,
                   "connection to " + address.shown + " failed: " + ec.message());
}

Map basic_auth(const ClientConfig& config) {
  return Map{{"scheme", "basic"}, {"principal", config.user}, {"credentials", config.password}};
}

// TCP keep-alive (set_tcp_keep_alive), and a peer that leaves sent data unacknowledged
// for two minutes is given up too.
constexpr unsigned kUnacknowledgedLimitMs = 120'000;

void set_keep_alive(tcp::socket& socket) {
  const int fd = socket.native_handle();
  if (!set_tcp_keep_alive(fd) || ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
                                              &kUnacknowledgedLimitMs,
                                              sizeof kUnacknowledgedLimitMs) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category());
  }
}

std::string seconds_text(std::chrono::milliseconds span) {
  return fmt::format("{:g} s", std::chrono::duration<double>(span).count());
}

// Shared by the set-up task and its watchdog, both on the connection's strand.
struct Deadline {
  bool expired = false;
  bool done = false;
};

}  // namespace

std::string handshake_request() { return std::string(kHandshake.begin(), kHandshake.end()); }

Connection::Connection(Address address, std::variant<Tcp, Tls> stream)
    : address_(std::move(address)),
      stream_(std::move(stream)),
      read_buffer_(64u << 10, '\0'),
      read_timer_(std::visit([](auto& s) { return s.get_executor(); }, stream_)) {}

Connection::~Connection() {
  boost::system::error_code ignored;
  std::visit([&](auto& s) { s.lowest_layer().close(ignored); }, stream_);
}

awaitable<std::unique_ptr<Connection>> Connection::open(asio::any_io_executor pool_executor,
                                                        const Address& address,
                                                        asio::ssl::context* tls,
                                                        const ClientConfig& config) {
  // The whole set-up runs on a strand of its own, where a watchdog timer can close the
  // socket when the time is up without racing the set-up's steps.
  // The outcome comes back as a value: no exception object crosses from the strand's
  // thread to the caller's.
  using Outcome = std::variant<std::unique_ptr<Connection>, BoltError>;
  auto setup = [](asio::strand<asio::any_io_executor> strand, Address address,
                  asio::ssl::context* tls, ClientConfig config) -> awaitable<Outcome> {
    auto deadline = std::make_shared<Deadline>();
    std::unique_ptr<Connection> conn(new Connection(address, Tcp(strand)));
    tcp::resolver resolver(strand);
    asio::steady_timer timer(strand, config.connect_timeout);
    Connection* raw = conn.get();
    timer.async_wait([deadline, raw, &resolver](const boost::system::error_code& ec) {
      if (ec || deadline->done) return;  // cancelled: nothing else is touched
      deadline->expired = true;
      resolver.cancel();
      boost::system::error_code ignored;
      std::visit([&](auto& s) { s.lowest_layer().close(ignored); }, raw->stream_);
    });
    std::optional<BoltError> failed;
    try {
      auto endpoints = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                       asio::use_awaitable);
      auto& socket = std::get<Tcp>(conn->stream_);
      co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      set_keep_alive(socket);
      if (tls != nullptr) {
        Tls stream(std::move(socket), *tls);
        if (!SSL_set_tlsext_host_name(stream.native_handle(), address.host.c_str())) {
          throw BoltError(BoltError::Kind::Connect, "TLS set-up for " + address.shown + " failed");
        }
        if (address.tls == TlsMode::Verified) {
          stream.set_verify_mode(asio::ssl::verify_peer);
          stream.set_verify_callback(asio::ssl::host_name_verification(address.host));
        } else {
          stream.set_verify_mode(asio::ssl::verify_none);
        }
        conn->stream_.emplace<Tls>(std::move(stream));
        try {
          co_await std::get<Tls>(conn->stream_).async_handshake(asio::ssl::stream_base::client,
                                                               asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
          if (deadline->expired) throw;
          throw BoltError(BoltError::Kind::Connect,
                          "TLS handshake with " + address.shown + " failed: " + e.code().message());
        }
      }
      co_await conn->handshake();
      co_await conn->login(config);
    } catch (const boost::system::system_error& e) {
      if (deadline->expired) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::duration<double>>(config.connect_timeout)
                .count();
        failed.emplace(BoltError::Kind::Connect,
                       "cannot connect to " + address.shown +
                           fmt::format(": no answer within {:g} s", seconds));
      } else {
        failed.emplace(BoltError::Kind::Connect,
                       "cannot connect to " + address.shown + ": " + e.code().message());
      }
    } catch (const BoltError& e) {
      failed = e;
    } catch (const std::exception& e) {
      failed.emplace(BoltError::Kind::Connect,
                     "cannot connect to " + address.shown + ": " + e.what());
    }
    deadline->done = true;
    timer.cancel();
    if (failed) co_return Outcome(std::move(*failed));
    conn->broken_ = false;
    co_return Outcome(std::move(conn));
  };
  auto strand = asio::make_strand(pool_executor);
  auto op = asio::co_spawn(strand, setup(strand, address, tls, config), asio::use_awaitable);
  Outcome outcome = co_await std::move(op);
  if (auto* error = std::get_if<BoltError>(&outcome)) throw std::move(*error);
  co_return std::get<std::unique_ptr<Connection>>(std::move(outcome));
}

awaitable<void> Connection::write(const std::string& bytes) {
  co_await std::visit(
      [&](auto& s) { return asio::async_write(s, asio::buffer(bytes), asio::use_awaitable); },
      stream_);
}

awaitable<Structure> Connection::receive(std::chrono::milliseconds limit) {
  for (;;) {
    std::optional<std::string> message;
    try {
      message = dechunker_.next();
      if (message) co_return read_message(*message);
    } catch (const PackStreamError& e) {
      throw BoltError(BoltError::Kind::Protocol,
                      "unreadable message from " + address_.shown + ": " + e.what());
    }
    const std::size_t n = co_await read_some(limit);
    dechunker_.feed(std::string_view(read_buffer_.data(), n));
  }
}

awaitable<std::size_t> Connection::read_some(std::chrono::milliseconds limit) {
  const auto buffer = asio::buffer(read_buffer_);
  if (limit.count() <= 0) {
    co_return co_await std::visit(
        [&](auto& s) { return s.async_read_some(buffer, asio::use_awaitable); }, stream_);
  }
  // The read races the timer; whichever ends first cancels the other, and both have
  // ended when the group completes.
  read_timer_.expires_after(limit);
  const auto [order, read_error, n, timer_error] = co_await std::visit(
      [&](auto& s) {
        return asio::experimental::make_parallel_group(s.async_read_some(buffer, asio::deferred),
                                                       read_timer_.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      },
      stream_);
  if (order[0] == 1 && !timer_error) {
    broken_ = true;
    boost::system::error_code ignored;
    std::visit([&](auto& s) { s.lowest_layer().close(ignored); }, stream_);
    throw BoltError(BoltError::Kind::Connect, "no reply from " + address_.shown + " within " +
                                                  seconds_text(limit) +
                                                  " (the server's receive time-out); "
                                                  "connection closed");
  }
  if (read_error) throw boost::system::system_error(read_error);
  co_return n;
}

awaitable<void> Connection::handshake() {
  co_await write(handshake_request());
  std::array<unsigned char, 4> reply{};
  co_await std::visit(
      [&](auto& s) { return asio::async_read(s, asio::buffer(reply), asio::use_awaitable); },
      stream_);
  const BoltVersion offered{reply[3], reply[2]};
  const bool served = (offered.major == 5 && offered.minor <= 4) || offered == BoltVersion{4, 4};
  if (reply[0] != 0 || reply[1] != 0 || !served) {
    if (reply == std::array<unsigned char, 4>{0, 0, 0, 0}) {
      throw BoltError(BoltError::Kind::Protocol,
                      "the server at " + address_.shown +
                          " serves none of the Bolt versions 5.4 to 5.0 and 4.4");
    }
    throw BoltError(BoltError::Kind::Protocol,
                    "the server at " + address_.shown + " did not answer the Bolt handshake");
  }
  version_ = offered;
}

awaitable<void> Connection::login(const ClientConfig& config) {
  secrets_.add(config.password);
  const bool separate_logon = version_ >= BoltVersion{5, 1};
  Map hello{{"user_agent", std::string(kUserAgent)}};
  if (version_ >= BoltVersion{5, 3}) {
    hello.emplace_back("bolt_agent", Map{{"product", std::string(kUserAgent)},
                                         {"language", "C++/20"}});
  }
  if (!separate_logon) {
    for (auto& entry : basic_auth(config)) hello.push_back(std::move(entry));
  }
  std::string out;
  append_message(out, tag::hello, {Value(std::move(hello))});
  if (separate_logon) append_message(out, tag::logon, {Value(basic_auth(config))});
  co_await write(out);
  for (int replies = separate_logon ? 2 : 1; replies > 0; --replies) {
    Structure reply = co_await receive(std::chrono::milliseconds(0));  // under the watchdog
    if (reply.tag == tag::failure) throw failure(reply);
    if (reply.tag != tag::success) throw unexpected(reply, "login");
    const Value* hints = reply.fields.empty() ? nullptr : reply.fields[0].find("hints");
    const Value* limit = hints ? hints->find("connection.recv_timeout_seconds") : nullptr;
    const auto* seconds = limit ? limit->get_if<std::int64_t>() : nullptr;
    constexpr std::int64_t kLongest = 365LL * 24 * 3600;  // keeps the milliseconds in range
    if (seconds && *seconds > 0) {
      reply_limit_ = std::chrono::seconds(std::min(*seconds, kLongest));
    }
  }
}

BoltError Connection::failure(const Structure& message) const {
  std::string code = "Neo.DatabaseError.General.UnknownError";
  std::string text = "(no message)";
  if (!message.fields.empty()) {
    if (const Value* v = message.fields[0].find("code"); v && v->get_if<std::string>()) {
      code = *v->get_if<std::string>();
    }
    if (const Value* v = message.fields[0].find("message"); v && v->get_if<std::string>()) {
      text = *v->get_if<std::string>();
    }
  }
  // The message is the server's own words, which may quote what it was sent. The code is
  // one of the server's fixed names, which the client and the store act on: kept whole,
  // also when the password happens to be one of its words.
  return BoltError(BoltError::Kind::Server, secrets_.redact(text), std::move(code));
}

BoltError Connection::unexpected(const Structure& message, std::string_view when) const {
  static constexpr char digits[] = "0123456789ABCDEF";
  const std::string hex{digits[message.tag >> 4], digits[message.tag & 0xF]};
  return BoltError(BoltError::Kind::Protocol, "unexpected message 0x" + hex + " from " +
                                                  address_.shown + " during " +
                                                  std::string(when));
}

awaitable<bool> Connection::reset(std::chrono::milliseconds limit) {
  try {
    std::string out;
    append_message(out, tag::reset, {});
    co_await write(out);
    for (;;) {
      Structure reply = co_await receive(limit);
      if (reply.tag == tag::success) co_return true;
      if (reply.tag != tag::ignored) co_return false;
    }
  } catch (...) {
  }
  co_return false;
}

bool Connection::usable_when_idle(Clock::time_point now, const ClientConfig& config) {
  if (broken_ || now - opened_ > config.max_lifetime || !dechunker_.empty()) return false;
  pollfd watch{};
  watch.fd = std::visit([](auto& s) { return s.lowest_layer().native_handle(); }, stream_);
  watch.events = POLLIN;
  return ::poll(&watch, 1, 0) == 0;
}

awaitable<bool> Connection::check_alive(std::chrono::milliseconds limit) {
  broken_ = true;  // unless the round trip completes
  const bool alive = co_await reset(limit);
  broken_ = !alive;
  co_return alive;
}

awaitable<Result> Connection::execute(const std::string& query, const Map& parameters,
                                      const ClientConfig& config, bool keep_rows) {
  broken_ = true;  // until this exchange ends cleanly
  unsent_ = false;
  Result result;
  std::optional<BoltError> failed;
  try {
    Map extra;
    if (config.database) extra.emplace_back("db", *config.database);
    const Map page{{"n", config.fetch_size}};
    std::string out;
    append_message(out, tag::run, {Value(query), Value(parameters), Value(std::move(extra))});
    const std::size_t run_size = out.size();
    append_message(out, tag::pull, {Value(page)});
    boost::system::error_code write_error;
    const std::size_t written = co_await std::visit(
        [&](auto& s) {
          return asio::async_write(s, asio::buffer(out),
                                   asio::redirect_error(asio::use_awaitable, write_error));
        },
        stream_);
    if (write_error) {
      unsent_ = written < run_size;
      throw boost::system::system_error(write_error);
    }

    Structure run_reply = co_await receive(reply_limit_);
    if (run_reply.tag == tag::success) {
      const Value* fields =
          run_reply.fields.empty() ? nullptr : run_reply.fields[0].find("fields");
      if (const auto* names = fields ? fields->get_if<List>() : nullptr) {
        for (const Value& name : *names) {
          const auto* text = name.get_if<std::string>();
          result.fields.push_back(text ? *text : std::string());
        }
      }
    } else if (run_reply.tag == tag::failure) {
      failed = failure(run_reply);
    } else {
      throw unexpected(run_reply, "RUN");
    }

    for (;;) {
      Structure reply = co_await receive(reply_limit_);
      if (reply.tag == tag::record) {
        if (keep_rows && !reply.fields.empty()) {
          if (auto* row = std::get_if<List>(&reply.fields[0].data)) {
            result.rows.push_back(std::move(*row));
          }
        }
        continue;
      }
      if (reply.tag == tag::success) {
        const Value* more = reply.fields.empty() ? nullptr : reply.fields[0].find("has_more");
        if (more && more->get_if<bool>() && *more->get_if<bool>()) {
          std::string again;
          append_message(again, tag::pull, {Value(page)});
          co_await write(again);
          continue;
        }
        break;
      }
      if (reply.tag == tag::ignored && failed) break;
      if (reply.tag == tag::failure) {
        failed = failure(reply);
        break;
      }
      throw unexpected(reply, "PULL");
    }
  } catch (const boost::system::system_error& e) {
    throw transfer_error(address_, e.code());
  }
  if (failed) {
    // The server refuses everything after a FAILURE until it is reset.
    broken_ = !co_await reset(reply_limit_);
    throw *failed;
  }
  broken_ = false;
  co_return result;
}

void Connection::goodbye() noexcept {
  try {
    std::string out;
    append_message(out, tag::goodbye, {});
    boost::system::error_code ignored;
    std::visit([&](auto& s) { asio::write(s, asio::buffer(out), ignored); }, stream_);
  } catch (...) {
  }
  broken_ = true;
}

}  // namespace vyrn::graph::bolt
