#include "run.hpp"
#include "testing.hpp"

#include <fake_server.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <future>
#include <thread>

namespace vyrn::http {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::error_of;
using test::send;
using vyrn::testing::logged_header;

class HttpClient : public vyrn::testing::FakeServerTest {
 protected:
  std::string url(const std::string& path) { return server().base_url() + path; }

  // Declared before the client: the client goes first, while its context still exists.
  asio::thread_pool pool{2};
  Client client;
};

TEST_F(HttpClient, SendsHeadersAndBodyAsGivenAndReadsTheReply) {
  server().script(json::array(
      {{{"match", {{"text_contains", "capital of France"}}}, {"reply", {{"content", "Paris"}}}}}));
  const std::string body =
      R"({"messages":[{"content":"capital of France?","role":"user"}],"model":"m"})";

  const Response response = send(pool, client, url("/v1/chat/completions"),
                                 {{"Authorization", "Bearer key-1"}, {"X-Trace", "a\tb"}}, body);

  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(json::parse(response.body())["choices"][0]["message"]["content"], "Paris");
  const auto log = server().requests();
  ASSERT_EQ(log.size(), 1u);
  const auto& entry = log[0];
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["path"], "/v1/chat/completions");
  EXPECT_EQ(entry["body"], body);
  EXPECT_EQ(logged_header(entry, "Authorization"), std::vector<std::string>{"Bearer key-1"});
  EXPECT_EQ(logged_header(entry, "X-Trace"), std::vector<std::string>{"a\tb"});
  EXPECT_EQ(logged_header(entry, "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(logged_header(entry, "Expect").empty());
}

TEST_F(HttpClient, CallersContentTypeIsTheOnlyOne) {
  send(pool, client, url("/v1/embeddings"), {{"Content-Type", "application/json; charset=x"}},
       R"({"input":[],"model":"m"})");
  const auto entry = server().requests().at(0);
  EXPECT_EQ(logged_header(entry, "Content-Type"),
            std::vector<std::string>{"application/json; charset=x"});
}

TEST_F(HttpClient, PostWithoutBodySendsNoContentType) {
  const Response response = send(pool, client, url("/no-such-route"), {}, std::nullopt);
  EXPECT_EQ(response.status(), 404);  // no such route in the stand-in: any status is a reply
  const auto entry = server().requests().at(0);
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["body"], "");
  EXPECT_TRUE(logged_header(entry, "Content-Type").empty());
  EXPECT_EQ(logged_header(entry, "Content-Length"), std::vector<std::string>{"0"});
}

TEST_F(HttpClient, LargeBodyIsSentWithoutExpectContinue) {
  const std::string big(2 << 20, 'x');
  const std::string body = R"({"input":[")" + big + R"("],"model":"m"})";
  const Response response = send(pool, client, url("/embeddings"), {}, body);
  EXPECT_EQ(response.status(), 200);
  const auto entry = server().requests().at(0);
  EXPECT_TRUE(logged_header(entry, "Expect").empty());
  EXPECT_EQ(entry["body"].get<std::string>().size(), body.size());
}

TEST_F(HttpClient, ErrorStatusIsAReplyWithItsBody) {
  server().script(json::array(
      {{{"match", {{"route", "embeddings"}}}, {"reply", {{"status", 429}, {"body", "slow down"}}}},
       {{"match", {{"route", "chat"}}}, {"reply", {{"status", 599}, {"body", ""}}}}}));
  const Response limited = send(pool, client, url("/embeddings"), {}, R"({"input":["a"]})");
  EXPECT_EQ(limited.status(), 429);
  EXPECT_FALSE(limited.is_success());
  EXPECT_EQ(limited.status_text(), "429 Too Many Requests");
  EXPECT_EQ(limited.text(), "slow down");

  const Response odd = send(pool, client, url("/chat/completions"), {}, R"({"messages":[]})");
  EXPECT_EQ(odd.status_text(), "599 <unknown status code>");
  EXPECT_EQ(odd.text(), "");
}

TEST_F(HttpClient, BodyKeepsItsBytesAndTextDecodesLossily) {
  // "ok", NUL, an invalid byte, a truncated three-byte sequence, "é"
  const std::string bytes("ok\0\xFF-\xE2\x82-\xC3\xA9", 10);
  server().script(json::array({{{"match", json::object()},
                                {"reply", {{"status", 500}, {"body_b64", "b2sA/y3igi3DqQ=="}}}}}));
  const Response response = send(pool, client, url("/chat/completions"));
  EXPECT_EQ(response.body(), bytes);
  EXPECT_EQ(response.text(), std::string("ok\0\xEF\xBF\xBD-\xEF\xBF\xBD-\xC3\xA9", 13));
}

// A gateway may answer by repeating the request's headers: text() hides every credential
// the request sent, body() keeps the bytes as they came.
TEST_F(HttpClient, TextHidesTheCredentialsTheRequestSent) {
  server().script(
      json::array({{{"match", json::object()}, {"reply", {{"echo_headers", "text"}}}}}));
  const std::string port = std::to_string(server().port());
  struct Case {
    const char* name;
    std::string url;
    std::vector<Header> headers;
    std::string sent;   // the header line as the stand-in received it
    std::string shown;  // that line in text()
  };
  const std::vector<Case> cases = {
      {"bearer", url("/x"), {{"Authorization", "Bearer sk-http-1234"}},
       "Authorization: Bearer sk-http-1234", "Authorization: Bearer ***"},
      // curl turns the userinfo into Basic credentials: base64 of "bob:pw-in-url".
      {"userinfo", "http://bob:pw-in-url@127.0.0.1:" + port + "/x", {},
       "Authorization: Basic Ym9iOnB3LWluLXVybA==", "Authorization: Basic ***"},
      // base64 of "u:proxy-secret"
      {"proxy credentials", url("/x"), {{"Proxy-Authorization", "Basic dTpwcm94eS1zZWNyZXQ="}},
       "Proxy-Authorization: Basic dTpwcm94eS1zZWNyZXQ=", "Proxy-Authorization: Basic ***"},
      {"other headers are no secrets", url("/x"), {{"X-Api-Version", "2024-01"}},
       "X-Api-Version: 2024-01", "X-Api-Version: 2024-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = send(pool, client, c.url, c.headers, R"({})");
    EXPECT_EQ(response.status(), 401);
    EXPECT_NE(response.body().find("\n" + c.sent + "\n"), std::string::npos);
    const std::string text = response.text();
    EXPECT_NE(text.find("\n" + c.shown + "\n"), std::string::npos) << text;
    if (c.sent != c.shown) {
      EXPECT_EQ(text.find(c.sent), std::string::npos) << text;
    }
  }
}

TEST_F(HttpClient, SequentialRequestsReuseTheConnection) {
  send(pool, client, url("/embeddings"), {}, R"({"input":["a"]})");
  send(pool, client, url("/embeddings"), {}, R"({"input":["b"]})");
  const auto log = server().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["client_port"], log[1]["client_port"]);
}

// The socket of this process whose local TCP port is `port`, or -1.
int socket_on_local_port(int port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (fd <= 2 || fd == dirfd(fds) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
    if (local.ss_family == AF_INET &&
        ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) == port) {
      found = fd;
    }
  }
  closedir(fds);
  return found;
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0) << name;
  return value;
}

// A peer that vanishes while a request waits must fail it, not leave it waiting for
// good: the kept connection probes an idle peer, and gives up within minutes rather than
// the kernel's default two hours and more.
TEST_F(HttpClient, ConnectionsProbeAVanishedPeerWithinMinutes) {
  send(pool, client, url("/embeddings"), {}, R"({"input":["a"]})");
  const int fd = socket_on_local_port(server().requests().at(0)["client_port"].get<int>());
  ASSERT_GE(fd, 0) << "the client's kept connection was not found";
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  const int count = int_option(fd, IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_GT(idle, 0);
  EXPECT_GT(interval, 0);
  EXPECT_GT(count, 0);
  EXPECT_LE(idle + interval * count, 180) << idle << " + " << interval << " * " << count;
}

TEST_F(HttpClient, ConcurrentRequestsOnOneClientOverlap) {
  // Each reply is held for two seconds by the server, long enough for a loaded machine to
  // start all six; had the client run its transfers one after another, a later one would
  // start only after an earlier one ended. One thread runs them all.
  server().script(
      json::array({{{"match", {{"text_contains", "slow"}}}, {"reply", {{"delay_ms", 2000}}}}}));
  asio::thread_pool one_thread{1};
  Client shared;
  std::vector<std::future<Response>> replies;
  for (int i = 0; i < 6; ++i) {
    const std::string body = R"({"input":["slow )" + std::to_string(i) + R"("]})";
    replies.push_back(
        asio::co_spawn(one_thread, shared.post(url("/embeddings"), {}, body), asio::use_future));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get().status(), 200);

  const auto log = server().requests();
  ASSERT_EQ(log.size(), replies.size());
  double last_start = 0, first_end = 1e300;
  for (const auto& entry : log) {
    last_start = std::max(last_start, entry["started"].get<double>());
    first_end = std::min(first_end, entry["ended"].get<double>());
  }
  EXPECT_LT(last_start, first_end) << log.dump();
}

TEST_F(HttpClient, CancellingTheAwaitingCoroutineFreesTheTransfer) {
  server().script(json::array(
      {{{"match", {{"text_contains", "never"}}}, {"reply", {{"delay_ms", 120000}}}}}));
  // An io_context without a work guard: run() returns only once nothing of the transfer
  // (socket wait, timer, handler) is left behind.
  asio::io_context context;
  Client local;
  auto strand = asio::make_strand(context);
  asio::cancellation_signal cancel;
  int completions = 0;
  std::exception_ptr outcome;
  asio::co_spawn(strand, local.post(url("/embeddings"), {}, R"({"input":["never"]})"),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e, const Response&) {
                                                ++completions;
                                                outcome = e;
                                              }));
  std::thread runner([&] { context.run(); });

  server().wait_for(1, "started");
  ASSERT_EQ(testing::transfers_in_flight(local), 1u);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  runner.join();

  EXPECT_EQ(completions, 1);
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(testing::transfers_in_flight(local), 0u);
  // The server sees the connection go away while it still holds the reply.
  const auto log = server().wait_for(1, "aborted");
  EXPECT_TRUE(log.at(0)["aborted"].get<bool>());

  // The client serves the next request as before.
  context.restart();
  auto next = asio::co_spawn(context, local.post(url("/embeddings"), {}, R"({"input":["x"]})"),
                             asio::use_future);
  context.run();
  EXPECT_EQ(next.get().status(), 200);
}

TEST_F(HttpClient, RequestOutlivesItsClient) {
  server().script(
      json::array({{{"match", {{"text_contains", "late"}}}, {"reply", {{"delay_ms", 100}}}}}));
  std::future<Response> reply;
  {
    Client temporary;
    reply = asio::co_spawn(pool, temporary.post(url("/embeddings"), {}, R"({"input":["late"]})"),
                           asio::use_future);
  }
  EXPECT_EQ(reply.get().status(), 200);
}

TEST_F(HttpClient, RefusedBeforeSending) {
  const std::string good = url("/v1/chat/completions");
  const struct {
    std::string url;
    std::vector<Header> headers;
    std::string message;
  } cases[] = {
      {"", {}, "invalid URL: not an absolute URL: "},
      {"/v1/chat/completions", {}, "invalid URL: not an absolute URL: /v1/chat/completions"},
      {"http://127.0.0.1:1/a b", {}, "invalid URL: not a valid URL"},
      {"ftp://127.0.0.1/x", {}, "invalid URL: unsupported scheme: ftp"},
      {"file:///etc/passwd", {}, "invalid URL: unsupported scheme: file"},
      {"mailto:someone@example.com", {}, "invalid URL: unsupported scheme: mailto"},
      {"http:/x", {}, "invalid URL: no host: http:/x"},
      {good, {{"Authorization", "Bearer sec\r\nX-Injected: 1"}}, "invalid value for header Authorization"},
      {good, {{"Authorization", "Bearer sec\nret"}}, "invalid value for header Authorization"},
      {good, {{"Authorization", "Bearer sec\rret"}}, "invalid value for header Authorization"},
      {good, {{"Authorization", std::string("Bearer sec\0ret", 14)}}, "invalid value for header Authorization"},
      {good, {{"X-Bell", "\a"}}, "invalid value for header X-Bell"},
      {good, {{"Bad Name", "v"}}, "invalid header name"},
      {good, {{"X-A:b", "v"}}, "invalid header name"},
      {good, {{"", "v"}}, "invalid header name"},
  };
  for (const auto& c : cases) {
    const Error e = error_of([&] { send(pool, client, c.url, c.headers); });
    EXPECT_EQ(e.kind(), ErrorKind::Http) << c.url;
    EXPECT_EQ(e.message(), c.message) << c.url;
    EXPECT_EQ(std::string(e.what()).find("sec"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(HttpClient, SchemeIsReadWithoutRegardToCase) {
  const Response response =
      send(pool, client, "HTTP://127.0.0.1:" + std::to_string(server().port()) + "/embeddings",
           {}, R"({"input":[]})");
  EXPECT_EQ(response.status(), 200);
}

TEST_F(HttpClient, RefusedPortIsAnHttpErrorWithoutUserinfo) {
  const int port = test::refused_port();
  const Error e = error_of([&] {
    send(pool, client, "http://someone:pa55word@127.0.0.1:" + std::to_string(port) + "/v1/x");
  });
  EXPECT_EQ(e.kind(), ErrorKind::Http);
  const std::string text = e.what();
  EXPECT_EQ(text.rfind("HTTP error: request to http://127.0.0.1:" + std::to_string(port) +
                           "/v1/x failed: ",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
  EXPECT_EQ(text.find("someone"), std::string::npos) << text;
  EXPECT_EQ(testing::transfers_in_flight(client), 0u);
}

// A name other than "localhost" goes through curl's resolver thread, whose wake-up socket
// the client watches beside the connection's. The machine's own name serves: where it
// stands for a loopback address the stand-in answers, elsewhere the connection is refused.
TEST_F(HttpClient, NameResolvedThroughTheResolverThread) {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (name[0] == '\0' || getaddrinfo(name, nullptr, &hints, &found) != 0) {
    GTEST_SKIP() << "the machine's name does not resolve";
  }
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool loopback = (ntohl(address->sin_addr.s_addr) >> 24) == 127;
  freeaddrinfo(found);

  const std::string target =
      "http://" + std::string(name) + ":" + std::to_string(server().port()) + "/embeddings";
  if (loopback) {
    EXPECT_EQ(send(pool, client, target, {}, R"({"input":[]})").status(), 200);
    EXPECT_EQ(server().requests().size(), 1u);
  } else {
    EXPECT_EQ(error_of([&] { send(pool, client, target); }).kind(), ErrorKind::Http);
  }
  EXPECT_EQ(testing::transfers_in_flight(client), 0u);
}

TEST_F(HttpClient, EmptyHeaderValuesAreSent) {
  // An empty key still sends "Bearer " with its blank.
  send(pool, client, url("/embeddings"), {{"X-Empty", ""}, {"Authorization", "Bearer "}},
       R"({"input":[]})");
  const auto entry = server().requests().at(0);
  EXPECT_EQ(logged_header(entry, "X-Empty"), std::vector<std::string>{""});
  EXPECT_EQ(logged_header(entry, "Authorization"), std::vector<std::string>{"Bearer "});
}

// Proxy settings in the environment must not divert or break requests. The variables are
// set before the client's threads exist and removed after they end.
TEST(HttpClientEnvironment, ProxyVariablesAreIgnored) {
  vyrn::testing::FakeServer server;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(test::refused_port());
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    setenv(name, proxy.c_str(), 1);
  }
  {
    asio::thread_pool pool{1};
    Client client;
    EXPECT_EQ(send(pool, client, server.base_url() + "/embeddings", {}, R"({"input":[]})").status(),
              200);
  }
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace vyrn::http
