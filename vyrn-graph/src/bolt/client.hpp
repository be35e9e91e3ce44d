#pragma once
// A small Bolt client for one Neo4j server: direct connections (no routing), a bounded
// pool of connections made on demand and shared by every task, one auto-commit statement
// at a time per connection, rows fetched in pages.
//
// Faults: an idle connection is checked before it is handed out (dropped when the server
// closed it or sent something unasked; a RESET round trip after a long idle time; closed
// once older than its lifetime). One that fails its RESET round trip takes every
// connection idle as long or longer with it, unchecked, and the whole acquisition of a
// connection has one deadline. A statement whose caller is cancelled ends with
// boost::asio::error::operation_aborted, never a BoltError, and its connection is
// closed. A statement is sent again only when the server cannot have run it: after a
// transient FAILURE (the server rolled it back), with back-off for a bounded time, and
// once on a fresh connection when a reused one broke before the whole RUN was written.
// Every socket has TCP keep-alive; the server's receive-timeout hint bounds each wait for
// its reply.

#include "bolt/packstream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vyrn::graph::bolt {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// A failure of the client. Texts never hold the password or the URL's userinfo; a
// server's status code, a fixed name, is kept as the server sent it.
class BoltError : public std::runtime_error {
 public:
  enum class Kind {
    Address,   // the address cannot be read or names a scheme the client does not serve
    Connect,   // the server could not be reached, or the connection broke
    Protocol,  // the server sent something the client cannot read
    Server,    // the server answered FAILURE: code() holds its status code
  };
  BoltError(Kind kind, std::string message, std::string code = {});

  Kind kind() const noexcept { return kind_; }
  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

 private:
  Kind kind_;
  std::string code_;
  std::string message_;
};

enum class TlsMode { None, Verified, Unverified };

// A server address read from bolt://, bolt+s://, bolt+ssc://, neo4j://, neo4j+s:// or
// neo4j+ssc:// URLs (port 7687 when none is given). "+s" verifies the server's
// certificate and host name against the system's roots; "+ssc" encrypts without checks.
struct Address {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  std::uint16_t port = 7687;
  TlsMode tls = TlsMode::None;
  std::string shown;  // host:port, for texts

  friend bool operator==(const Address&, const Address&) = default;
};

// Throws BoltError(Address).
Address parse_address(std::string_view url);

struct ClientConfig {
  std::string url;
  std::string user;
  std::string password;
  std::optional<std::string> database;  // the server's default database when absent
  std::size_t max_connections = 100;
  // Connecting, and checking a long-idle connection, give up after this.
  std::chrono::milliseconds connect_timeout{30'000};
  // Taking a connection for a statement (waiting for a free one, checking idle ones,
  // opening a new one) gives up after this in all, whatever the size of the pool.
  std::chrono::milliseconds acquisition_timeout{60'000};
  std::int64_t fetch_size = 1000;  // rows per PULL
  // An idle connection unused for longer is checked with a RESET round trip before use.
  std::chrono::milliseconds idle_check_after{60'000};
  // A connection older than this is closed instead of being used again.
  std::chrono::milliseconds max_lifetime{3'600'000};
  // Transient failures are sent again until this much time has passed since the first try.
  std::chrono::milliseconds retry_time{30'000};
};

// The wait before a statement that failed for a passing cause (a deadlock, say) is sent
// again: kFirstRetryDelay before the first new try, doubling for each further one, each
// give or take a fifth at random so that writers that collided do not collide again.
// `retry` is 1 for the first new try.
constexpr std::chrono::milliseconds kFirstRetryDelay{200};
std::chrono::milliseconds retry_delay(int retry);

// The rows of one statement, with the column names the server gave.
struct Result {
  std::vector<std::string> fields;
  std::vector<List> rows;

  // The index of the named column, or -1.
  int column(std::string_view name) const noexcept;
};

class Client {
 public:
  // Reads the address and prepares the pool; nothing is contacted yet. Throws
  // BoltError(Address).
  static std::shared_ptr<Client> open(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one statement and waits until the server has finished it; rows are dropped.
  awaitable<void> run(std::string query, Map parameters);
  // Runs one statement and returns all its rows, in the server's order.
  awaitable<Result> query(std::string query, Map parameters);

  const Address& address() const noexcept;
  // Connections now open (idle or in use) and idle, for tests.
  std::size_t open_connections() const;
  std::size_t idle_connections() const;

  struct Pool;

 private:
  explicit Client(std::shared_ptr<Pool> pool);
  std::shared_ptr<Pool> pool_;
};

}  // namespace vyrn::graph::bolt
