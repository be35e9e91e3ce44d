#pragma once
// The HTTP client shared by every remote service client: POST requests with JSON
// bodies, over HTTP/1.1 or HTTP/2, plain or with TLS against the system's roots.
//
// One Client serves any number of concurrent requests from any number of coroutines and
// keeps its connections for reuse between them. It sets no time-out and never retries;
// it reads no proxy settings from the environment and follows no redirects. Its
// connections probe a silent peer with TCP keep-alive, so a request waiting on a host that
// vanished fails within about two minutes of silence instead of hanging.

#include <vyrn/core/secrets.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyrn::http {

struct Header {
  std::string name;
  std::string value;
};

// The reason phrase that the HTTP standard gives a status code, or
// "<unknown status code>" for a code without one.
std::string_view reason_phrase(int status) noexcept;

// A status as error texts show it: the decimal code, one space and the reason phrase
// ("404 Not Found", "599 <unknown status code>").
std::string status_text(int status);

// A complete reply: its status and its whole body, and the secrets its request sent.
class Response {
 public:
  Response() = default;
  Response(int status, std::string body, std::shared_ptr<const SecretSet> secrets = nullptr)
      : status_(status), body_(std::move(body)), secrets_(std::move(secrets)) {}

  int status() const noexcept { return status_; }
  bool is_success() const noexcept { return status_ >= 200 && status_ <= 299; }
  std::string status_text() const { return http::status_text(status_); }
  // The body exactly as received.
  const std::string& body() const noexcept { return body_; }
  // The body as error texts and events show it: every secret the request sent replaced
  // by "***" (a service may repeat the request's headers), then decoded as UTF-8 with
  // each ill-formed sequence replaced by U+FFFD.
  std::string text() const;
  // Any other text made from this reply (a reader's message quoting a value of the
  // body), with every secret the request sent replaced by "***".
  std::string without_secrets(std::string_view peer_text) const;

 private:
  int status_ = 0;
  std::string body_;
  std::shared_ptr<const SecretSet> secrets_;
};

class Client {
 public:
  Client();
  ~Client();
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one POST request and waits for the whole reply; any status is a Response.
  //
  // With a body, the body is sent as it is and "Content-Type: application/json" is added
  // unless a Content-Type header is given; without one, an empty body is sent with no
  // Content-Type at all. Headers go out in the given order.
  //
  // Fails with an Error of kind Http, before anything is sent, when the URL is not a valid
  // absolute http or https URL with a host, or a header name is not a token or a header
  // value holds a control character (CR, LF, NUL, ...); and later when the connection,
  // TLS or the transfer fails. Error texts never show header values or URL userinfo.
  //
  // The credentials of Authorization and Proxy-Authorization headers, and the password
  // of the URL's userinfo (with the Basic credentials made of it), are the request's
  // secrets: the transfer's error texts and the Response's text() show "***" for them.
  //
  // Cancelling the awaiting coroutine (its cancellation slot) removes the transfer at
  // once; the coroutine then sees operation_aborted and nothing of the request runs on.
  //
  // The client runs its transfers on a strand of the execution context of the first
  // coroutine that sends through it. On a vyrn::Runtime it keeps that runtime's context
  // in being, so it may be destroyed after the Runtime; the Runtime's shut-down ends the
  // transfers still in flight without calling their callers. On any other context it
  // must, like any Asio I/O object, be destroyed before that context. It may be destroyed
  // while requests are in flight: each request (from the call of `post` on) keeps the
  // client's state until it ends.
  boost::asio::awaitable<Response> post(std::string url, std::vector<Header> headers,
                                        std::optional<std::string> json_body);

  class Impl;

 private:
  friend struct ClientAccess;
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// `base_url` without its trailing "/" characters, followed by `path`.
std::string join_url(std::string_view base_url, std::string_view path);

// The URL as events and error texts may show it: any userinfo (user:password@) left out.
// A text that is no URL at all comes back unchanged.
std::string url_for_display(std::string_view url);

}  // namespace vyrn::http
