#pragma once
// Secrets that a client sent to a peer, kept so that text coming back from that peer can
// be shown without them. A gateway that repeats the request's headers in its error body,
// or a server that quotes the credentials in a failure message, must not carry the key or
// password into an error text, and so into events, spans and exceptions.

#include <string>
#include <string_view>
#include <vector>

namespace vyrn {

// What stands in for a secret in shown text.
inline constexpr std::string_view kRedacted = "***";

// The secrets sent on one connection or with one request.
//
// A secret shorter than four characters is not kept: it would mangle ordinary words. A
// kept secret is looked for as its exact bytes and as a peer may have re-encoded it when
// echoing it: JSON-escaped (with or without "\/", non-ASCII raw or as \u escapes with
// either case of hex digits) and percent-encoded (either case of hex digits).
class SecretSet {
 public:
  SecretSet() = default;

  void add(std::string_view secret);
  // The credentials of an Authorization header's value: for "Bearer T" (or any other
  // "scheme credentials") the credentials, never the scheme word; for "Basic B" also the
  // password that B holds. A value of one word (blanks around it aside) is a bare
  // credential and a secret whole, unless it is the name of an HTTP authentication scheme
  // ("Bearer ", an empty key, adds nothing).
  void add_authorization(std::string_view header_value);
  // A user name and password sent as HTTP Basic authentication: the password, and the
  // base64 of "user:password" that the Authorization header carries.
  void add_basic_credentials(std::string_view user, std::string_view password);

  bool empty() const noexcept { return spellings_.empty(); }

  // `text` with every occurrence of every spelling of a secret replaced by "***";
  // occurrences that overlap or touch become one "***".
  std::string redact(std::string_view text) const;

 private:
  std::vector<std::string> spellings_;
};

}  // namespace vyrn
