#pragma once
// One Bolt connection: TCP (and TLS where the address asks for it), the version
// handshake, HELLO (with LOGON from 5.1 on), statements, RESET after a failure, GOODBYE.
// Used by one task at a time (the pool hands it out); not thread-safe by itself.

#include "bolt/client.hpp"
#include "bolt/message.hpp"

#include <vyrn/core/secrets.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

namespace vyrn::graph::bolt {

struct BoltVersion {
  int major = 0;
  int minor = 0;
  friend auto operator<=>(const BoltVersion&, const BoltVersion&) = default;
};

// The handshake's opening: the magic number, then 5.4 down to 5.0, then 4.4.
std::string handshake_request();

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects, negotiates the version and logs in, within `config.connect_timeout`. The
  // socket gets TCP keep-alive. When the server's answer to HELLO names a receive
  // time-out, every later wait for a reply gives up after it.
  // `tls` is the pool's context when the address asks for TLS, else null. The socket
  // is made over `pool_executor`. Throws BoltError.
  static awaitable<std::unique_ptr<Connection>> open(boost::asio::any_io_executor pool_executor,
                                                     const Address& address,
                                                     boost::asio::ssl::context* tls,
                                                     const ClientConfig& config);
  ~Connection();

  // One auto-commit statement: RUN and PULL sent in one write, then further PULLs while
  // the server has more. A FAILURE (answering the RUN or a PULL) is thrown as
  // BoltError(Server) after a RESET; a connection whose RESET fails, or whose transfer
  // broke, is marked broken. Rows are kept only with `keep_rows`.
  awaitable<Result> execute(const std::string& query, const Map& parameters,
                            const ClientConfig& config, bool keep_rows);

  // True until an exchange ends cleanly; a broken connection is never reused.
  bool broken() const noexcept { return broken_; }
  // After a failed `execute`: the transfer broke before the whole RUN was written, so
  // the server cannot have run the statement.
  bool unsent() const noexcept { return unsent_; }
  BoltVersion version() const noexcept { return version_; }

  // The pool's checks of an idle connection. `went_idle` starts an idle spell.
  // `usable_when_idle`: not broken, younger than `config.max_lifetime`, and nothing
  // arrived while idle (a server that closed the connection or reset it makes the
  // socket readable, as do bytes it was never asked for).
  void went_idle(Clock::time_point now) noexcept { idle_since_ = now; }
  bool usable_when_idle(Clock::time_point now, const ClientConfig& config);
  bool idle_longer_than(std::chrono::milliseconds span, Clock::time_point now) const noexcept {
    return now - idle_since_ > span;
  }
  Clock::time_point idle_since() const noexcept { return idle_since_; }
  // A RESET round trip answered within `limit`; false (and broken) otherwise.
  awaitable<bool> check_alive(std::chrono::milliseconds limit);

  // Sends GOODBYE without waiting (best effort) and closes the socket.
  void goodbye() noexcept;

 private:
  using Tcp = boost::asio::ip::tcp::socket;
  using Tls = boost::asio::ssl::stream<Tcp>;

  Connection(Address address, std::variant<Tcp, Tls> stream);

  awaitable<void> write(const std::string& bytes);
  // The next message; each wait for bytes gives up after `limit` (none when zero), and
  // the connection is then closed.
  awaitable<Structure> receive(std::chrono::milliseconds limit);
  awaitable<std::size_t> read_some(std::chrono::milliseconds limit);
  awaitable<void> handshake();
  awaitable<void> login(const ClientConfig& config);
  // Sends RESET and waits for its SUCCESS within `limit`; false when that fails.
  awaitable<bool> reset(std::chrono::milliseconds limit);
  BoltError failure(const Structure& message) const;
  BoltError unexpected(const Structure& message, std::string_view when) const;

  Address address_;
  // The password sent at login: a FAILURE's message shows "***" for it.
  SecretSet secrets_;
  std::variant<Tcp, Tls> stream_;
  Dechunker dechunker_;
  std::string read_buffer_;
  boost::asio::steady_timer read_timer_;
  BoltVersion version_;
  // The server's receive time-out hint; zero when it gave none.
  std::chrono::milliseconds reply_limit_{0};
  Clock::time_point opened_ = Clock::now();
  Clock::time_point idle_since_ = opened_;
  bool broken_ = true;
  bool unsent_ = false;
};

}  // namespace vyrn::graph::bolt
