// TLS against a certificate authority made for the test run with the openssl command.

#include "run.hpp"
#include "testing.hpp"

#include <fake_server.hpp>

#include <cstdlib>
#include <filesystem>

namespace vyrn::http {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::error_of;
using test::send;

class HttpClientTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp rewrites the trailing X characters in place, so the pattern must be a writable array
    // rather than a literal; the returned path becomes the suite's working directory.
    char pattern[] = "/tmp/vyrn-http-tls-XXXXXX";
    directory() = mkdtemp(pattern);
    // The helper script writes the authority and host certificates into that directory and prints
    // their paths as JSON. The tests read "ca", and each server is built from either the
    // "localhost" or the "other" cert and key.
    paths() = json::parse(vyrn::testing::run_captured(
        {vyrn::testing::fakes_python(), "-B", vyrn::testing::fakes_dir() + "/make_test_ca.py",
         directory()}));
    localhost() = std::make_unique<vyrn::testing::FakeServer>(vyrn::testing::FakeServer::Options{
        paths()["localhost"]["cert"], paths()["localhost"]["key"]});
    other_host() = std::make_unique<vyrn::testing::FakeServer>(vyrn::testing::FakeServer::Options{
        paths()["other"]["cert"], paths()["other"]["key"]});
  }

  // The servers are destroyed before their certificate directory is removed.
  static void TearDownTestSuite() {
    localhost().reset();
    other_host().reset();
    std::filesystem::remove_all(directory());
  }

  // Both servers outlive single tests, so they are reset before each one; the request-log checks
  // below count only the current test's requests.
  void SetUp() override {
    localhost()->reset();
    other_host()->reset();
  }

  // Function-local statics give state that the static suite hooks and every test share, with no
  // definitions needed outside the class.
  static std::string& directory() {
    static std::string d;
    return d;
  }
  static json& paths() {
    static json p;
    return p;
  }
  static std::unique_ptr<vyrn::testing::FakeServer>& localhost() {
    static std::unique_ptr<vyrn::testing::FakeServer> s;
    return s;
  }
  static std::unique_ptr<vyrn::testing::FakeServer>& other_host() {
    static std::unique_ptr<vyrn::testing::FakeServer> s;
    return s;
  }

  asio::thread_pool pool{2};
};

TEST_F(HttpClientTls, CertificateOfTheTrustedAuthorityIsAccepted) {
  Client client = testing::client_trusting(paths()["ca"]);
  const Response response =
      send(pool, client, localhost()->base_url() + "/v1/embeddings", {{"Authorization", "Bearer k"}},
           R"({"input":["tls"],"model":"m"})");
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(json::parse(response.body())["data"].size(), 1u);
  // A second request reuses the verified connection.
  send(pool, client, localhost()->base_url() + "/v1/embeddings", {}, R"({"input":[]})");
  const auto log = localhost()->requests();
  ASSERT_EQ(log.size(), 2u);
  // Equal client ports show that both requests came over one connection.
  EXPECT_EQ(log[0]["client_port"], log[1]["client_port"]);
}

TEST_F(HttpClientTls, SystemRootsDoNotTrustTheTestAuthority) {
  Client client;
  // A default client trusts only the system roots, so the handshake fails and no request reaches
  // the server.
  const Error e = error_of([&] { send(pool, client, localhost()->base_url() + "/v1/embeddings"); });
  EXPECT_EQ(e.kind(), ErrorKind::Http);
  EXPECT_NE(e.message().find("failed: "), std::string::npos) << e.what();
  EXPECT_TRUE(localhost()->requests().empty());
}

TEST_F(HttpClientTls, CertificateForAnotherHostIsRefused) {
  Client client = testing::client_trusting(paths()["ca"]);
  const Error e =
      error_of([&] { send(pool, client, other_host()->base_url() + "/v1/embeddings"); });
  EXPECT_EQ(e.kind(), ErrorKind::Http);
  // The other server's certificate comes from the trusted authority, so the refusal rests on the
  // host name, which the error message must mention.
  EXPECT_NE(e.message().find("localhost"), std::string::npos) << e.what();
  EXPECT_TRUE(other_host()->requests().empty());
}

}  // namespace
}  // namespace vyrn::http
