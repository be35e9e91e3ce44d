#include <vyrn/core/tls_roots.hpp>

#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vyrn {

std::optional<std::string> first_readable_file(std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) {
    if (path.empty()) continue;
    const std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), R_OK) == 0) {
      return p;
    }
  }
  return std::nullopt;
}

const std::optional<std::string>& root_certificate_file() {
  static const std::optional<std::string> file = [] {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    if (env != nullptr && *env != '\0') return std::optional<std::string>(env);
    return first_readable_file({
        X509_get_default_cert_file(),
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
        "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
        "/etc/ssl/cert.pem",                                  // Alpine, macOS-like layouts
    });
  }();
  return file;
}

}  // namespace vyrn
