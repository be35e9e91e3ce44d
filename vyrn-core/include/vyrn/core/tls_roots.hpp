#pragma once
// Where this machine keeps its trusted root certificates. The libraries we link were built
// for one distribution and look only where that distribution keeps them; the module runs
// on others too (the manylinux wheel), so every TLS client asks here instead.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vyrn {

// The PEM bundle of trusted roots: the file named by SSL_CERT_FILE when it is set (the
// variable OpenSSL itself reads), else OpenSSL's built-in default file when it exists,
// else the first existing bundle of the common distribution locations. Empty when none
// exists. Looked up on first use and kept for the process.
const std::optional<std::string>& root_certificate_file();

// The first of these paths that names a readable regular file.
std::optional<std::string> first_readable_file(std::initializer_list<std::string_view> paths);

}  // namespace vyrn
