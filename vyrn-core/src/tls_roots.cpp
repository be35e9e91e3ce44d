#include <vyrn/core/tls_roots.hpp>

#include <vyrn/core/publish.hpp>

#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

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

namespace {
std::optional<std::string> look_up_root_certificate_file() {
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
}
}  // namespace

// Kept without a lock (a function's static would hold one while it looks): a forked child
// never waits for a look-up that a thread of its parent had begun. Threads that race each
// look; the first answer kept is the one every caller gets, and it is never freed.
const std::optional<std::string>& root_certificate_file() {
  using Answer = const std::optional<std::string>;
  static std::atomic<Answer*> kept{nullptr};
  if (Answer* answer = kept.load(std::memory_order_acquire)) return *answer;
  return *publish_or_drop(kept, nullptr, std::make_unique<Answer>(look_up_root_certificate_file()))
              .value;
}

}  // namespace vyrn
