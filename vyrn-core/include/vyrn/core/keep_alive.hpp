#pragma once
// TCP keep-alive for the connections of the service clients (HTTP, Bolt).

namespace vyrn {

// Turns on TCP keep-alive for the socket `fd`: the first probe after a minute without
// traffic, then one every 10 s; a peer that answers none of six is given up. A vanished
// peer (a host gone, a network path lost) thus fails the connection within about two
// minutes instead of the system's default of hours, while a slow reply from a live peer
// is never cut short: its kernel answers the probes. False, with errno set, when the
// system refuses one of the options.
bool set_tcp_keep_alive(int fd) noexcept;

}  // namespace vyrn
