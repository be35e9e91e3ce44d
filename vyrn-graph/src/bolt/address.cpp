#include "bolt/client.hpp"

#include <vyrn/core/text.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>

namespace vyrn::graph::bolt {

BoltError::BoltError(Kind kind, std::string message, std::string code)
    : std::runtime_error(code.empty() ? message : code + ": " + message),
      kind_(kind),
      code_(std::move(code)),
      message_(std::move(message)) {}

Address parse_address(std::string_view url) {
  const auto fail = [](std::string reason) {
    return BoltError(BoltError::Kind::Address, "invalid address: " + std::move(reason));
  };
  // An unreadable text is not shown: it may hold a password in a form we cannot cut out.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw fail("not an absolute URL");
  const boost::urls::url_view& u = *parsed;

  const std::string scheme = ascii_lower(u.scheme());
  struct Scheme {
    std::string_view name;
    TlsMode tls;
  };
  static constexpr std::array<Scheme, 6> kSchemes{{{"bolt", TlsMode::None},
                                                   {"bolt+s", TlsMode::Verified},
                                                   {"bolt+ssc", TlsMode::Unverified},
                                                   {"neo4j", TlsMode::None},
                                                   {"neo4j+s", TlsMode::Verified},
                                                   {"neo4j+ssc", TlsMode::Unverified}}};
  Address address;
  bool known = false;
  for (const Scheme& s : kSchemes) {
    if (s.name == scheme) {
      address.tls = s.tls;
      known = true;
    }
  }
  if (!known) throw fail("unsupported scheme \"" + scheme + "\"");

  if (u.host_type() == boost::urls::host_type::ipv6) {
    address.host = u.host_ipv6_address().to_string();
  } else if (u.host_type() == boost::urls::host_type::ipvfuture) {
    throw fail("unsupported host");
  } else {
    address.host = u.host_address();
  }
  if (address.host.empty()) throw fail("no host");
  if (u.has_port()) {
    const std::string_view port = u.port();
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) break;
    }
    if (port.empty() || value == 0 || value > 65535) throw fail("invalid port");
    address.port = static_cast<std::uint16_t>(value);
  }
  if (!u.path().empty() && u.path() != "/") throw fail("unexpected path");
  const bool ipv6 = address.host.find(':') != std::string::npos;
  address.shown = (ipv6 ? "[" + address.host + "]" : address.host) + ":" +
                  std::to_string(address.port);
  return address;
}

int Result::column(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace vyrn::graph::bolt
