#pragma once
// Runs the scripted service stand-ins (tests/fakes/fake_services.py) in a child process
// and talks to its control channel: one JSON command per line on the child's stdin, one
// JSON answer per line on its stdout. The child stops when its stdin closes, so it never
// outlives the test process.
//
//   vyrn::testing::FakeServer server;                  // or FakeServerTest as a fixture
//   server.script({{{"match", {{"text_contains", "hello"}}},
//                   {"reply", {{"content", "hi"}}}}});
//   ... POST to server.base_url() + "/v1/chat/completions" ...
//   auto log = server.requests();                      // path, headers, body of each
//
// Needs the compile definitions VYRN_PYTHON and VYRN_SOURCE_DIR (set by vyrn_tests).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vyrn::testing {

// Runs a program to completion with its stdout captured; throws when it fails.
inline std::string run_captured(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("could not start " + args[0]);
  }
  std::string output;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[0] + " failed");
  }
  return output;
}

// The stand-ins' source folder and the interpreter that runs them.
inline std::string fakes_dir() { return std::string(VYRN_SOURCE_DIR) + "/tests/fakes"; }
inline std::string fakes_python() { return VYRN_PYTHON; }

class FakeServer {
 public:
  struct Options {
    std::string tls_cert;  // PEM certificate and key: serve HTTPS instead of HTTP
    std::string tls_key;
  };

  FakeServer() : FakeServer(Options{}) {}

  explicit FakeServer(const Options& options) : tls_(!options.tls_cert.empty()) {
    // A write to a child that died must fail, not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args{fakes_python(), "-B", fakes_dir() + "/fake_services.py"};
    if (tls_) {
      args.insert(args.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
    }
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      throw std::runtime_error("could not start the fake services with " + args[0]);
    }
    to_child_ = fdopen(in[1], "w");
    from_child_ = fdopen(out[0], "r");
    const auto hello = nlohmann::json::parse(read_line());
    port_ = hello.at("port").get<int>();
  }

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  ~FakeServer() {
    if (to_child_ != nullptr) fclose(to_child_);  // the child stops on end of input
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (from_child_ != nullptr) fclose(from_child_);
  }

  int port() const { return port_; }

  // "http://127.0.0.1:PORT", or "https://localhost:PORT" when serving TLS (the test
  // certificates name localhost).
  std::string base_url() const {
    return tls_ ? "https://localhost:" + std::to_string(port_)
                : "http://127.0.0.1:" + std::to_string(port_);
  }

  nlohmann::json command(const nlohmann::json& cmd) {
    std::lock_guard lock(mutex_);
    const std::string line = cmd.dump() + "\n";
    if (fputs(line.c_str(), to_child_) < 0 || fflush(to_child_) != 0) {
      throw std::runtime_error("the fake services ended");
    }
    auto answer = nlohmann::json::parse(read_line());
    if (!answer.value("ok", false) && cmd.at("cmd") != "wait") {
      throw std::runtime_error("fake services refused " + cmd.dump() + ": " + answer.dump());
    }
    return answer;
  }

  void reset() { command({{"cmd", "reset"}}); }

  // Replaces every rule: [{"match": {...}, "reply": {...}}, ...] (tests/fakes/README.md).
  void script(const nlohmann::json& rules) { command({{"cmd", "script"}, {"rules", rules}}); }

  // Adds fixed vectors for some texts; dims > 0 also sets the length of derived ones.
  void embeddings(const nlohmann::json& table, int dims = 0) {
    nlohmann::json cmd{{"cmd", "embeddings"}, {"table", table}};
    if (dims > 0) cmd["dims"] = dims;
    command(cmd);
  }

  // The request log: method, path, headers ([name, value] pairs), body (text, or null
  // when not UTF-8), body_b64, client_port, started/ended (server clock), status, aborted.
  nlohmann::json requests() { return command({{"cmd", "requests"}}).at("requests"); }

  // Waits until `count` requests have reached `state` ("started", "ended" or "aborted");
  // returns the log, or throws after the time-out (a hung test, not a measurement).
  nlohmann::json wait_for(int count, const std::string& state = "started",
                          int timeout_ms = 20000) {
    auto answer = command(
        {{"cmd", "wait"}, {"count", count}, {"state", state}, {"timeout_ms", timeout_ms}});
    if (!answer.value("ok", false)) {
      throw std::runtime_error("fewer than " + std::to_string(count) + " requests " + state);
    }
    return answer.at("requests");
  }

 private:
  std::string read_line() {
    std::string line;
    int c = 0;
    while ((c = fgetc(from_child_)) != EOF && c != '\n') line.push_back(char(c));
    if (c == EOF && line.empty()) throw std::runtime_error("the fake services ended");
    return line;
  }

  bool tls_;
  pid_t pid_ = 0;
  int port_ = 0;
  FILE* to_child_ = nullptr;
  FILE* from_child_ = nullptr;
  std::mutex mutex_;
};

// A fixture with one stand-in process per test suite, reset before every test.
class FakeServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { instance() = std::make_unique<FakeServer>(); }
  static void TearDownTestSuite() { instance().reset(); }
  void SetUp() override { server().reset(); }

  static FakeServer& server() { return *instance(); }

 private:
  static std::unique_ptr<FakeServer>& instance() {
    static std::unique_ptr<FakeServer> server;
    return server;
  }
};

// Headers of a logged request, looked up without regard to case; empty when absent.
inline std::vector<std::string> logged_header(const nlohmann::json& entry,
                                              const std::string& name) {
  auto lower = [](std::string s) {
    for (auto& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  std::vector<std::string> values;
  for (const auto& h : entry.at("headers")) {
    if (lower(h.at(0).get<std::string>()) == lower(name)) {
      values.push_back(h.at(1).get<std::string>());
    }
  }
  return values;
}

}  // namespace vyrn::testing
