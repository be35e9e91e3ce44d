#include <vyrn/core/tls_roots.hpp>

#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace vyrn {
namespace {

TEST(TlsRoots, TheFirstReadableRegularFileIsChosen) {
  testing::ScratchDir dir;
  const std::string bundle = dir.file("bundle.pem");
  const std::string later = dir.file("later.pem");
  std::ofstream(bundle) << "x";
  std::ofstream(later) << "y";
  struct Case {
    std::initializer_list<std::string_view> paths;
    std::optional<std::string> expected;
  };
  const std::string missing = dir.file("missing.pem");
  const std::string folder = dir.path().string();
  const Case cases[] = {
      {{missing, "", folder, bundle, later}, bundle},  // missing, empty and folder skipped
      {{later, bundle}, later},
      {{missing, folder}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_readable_file(c.paths), c.expected);
}

TEST(TlsRoots, OpenSslsVariableNamesTheBundle) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the choice is made once
  testing::ScratchDir dir;
  const std::string bundle = dir.file("roots.pem");
  std::ofstream(bundle) << "x";
  // The child runs this test again up to its death test, with a scratch folder of its own
  // that no destructor removes on the way out through exit().
  const auto leave = [&dir](bool passed) {
    std::filesystem::remove_all(dir.path());
    std::exit(passed ? 0 : 1);
  };
  EXPECT_EXIT(
      {
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        leave(root_certificate_file() == bundle);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::unsetenv("SSL_CERT_FILE");
        const auto& file = root_certificate_file();
        leave(file && first_readable_file({*file}));  // this machine has one
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vyrn
