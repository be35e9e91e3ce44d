#pragma once
// Hooks for the client's own tests; not part of the public interface.

#include <vyrn/http/client.hpp>

#include <cstddef>
#include <string>

namespace vyrn::http::testing {

// A client that trusts the certificates of this PEM file instead of the system's roots.
Client client_trusting(std::string ca_file);

// Transfers handed to the client whose outcome has not been delivered yet.
std::size_t transfers_in_flight(const Client& client);

}  // namespace vyrn::http::testing
