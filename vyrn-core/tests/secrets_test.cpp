/*
 * Checks SecretSet, which collects secret strings and replaces each place they appear in a text
 * with three stars. The first test adds raw secrets and runs table rows through redact. The second
 * adds Authorization header values and Basic user/password pairs, where only the credential, not
 * the scheme word, becomes a secret. Each row builds a fresh set, so no secret carries over from
 * one row into the next.
 */
#include <vyrn/core/secrets.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyrn {
namespace {

// Overlapping or adjacent matches collapse into one run of stars, so "xababab" becomes "x***"
// rather than two masks. Secrets under four characters, the empty one included, are never masked.
// The spellings a secret takes inside JSON strings and percent-encoding, with hex digits in either
// case, must be masked as well.
TEST(Secrets, EveryEchoedSpellingBecomesStars) {
  struct Case {
    const char* name;
    std::vector<std::string_view> secrets;
    std::string in, out;
  };
  const Case cases[] = {
      {"exact bytes", {"sk-live-1234"}, "key=sk-live-1234 end", "key=*** end"},
      {"every occurrence", {"sk-1234"}, "A sk-1234 B sk-1234", "A *** B ***"},
      {"back to back", {"sk-1234"}, "sk-1234sk-1234!", "***!"},
      {"overlapping itself", {"abab"}, "xababab", "x***"},
      {"two overlapping", {"abcd", "cdef"}, "-abcdef-", "-***-"},
      {"one inside another", {"pass1234", "user:pass1234"}, "user:pass1234 pass1234",
       "*** ***"},
      {"case matters", {"Secret-Key"}, "secret-key Secret-Key", "secret-key ***"},
      {"four characters", {"abcd"}, "abcd abc", "*** abc"},
      {"three characters are left alone", {"abc", "pw", "x", ""}, "pw abc x", "pw abc x"},
      {"characters, not bytes", {"\xE5\xAF\x86\xE7\xA0\x81"}, "\xE5\xAF\x86\xE7\xA0\x81!",
       "\xE5\xAF\x86\xE7\xA0\x81!"},
      {"non-ASCII secret", {"p\xC3\xA4sswort"}, "[p\xC3\xA4sswort]", "[***]"},
      {"JSON-escaped", {"a\"b\\c/d"}, R"({"h":"a\"b\\c/d"})", R"({"h":"***"})"},
      {"JSON-escaped slash", {"a\"b\\c/d"}, R"({"h":"a\"b\\c\/d"})", R"({"h":"***"})"},
      {"JSON \\u escapes", {"p\xC3\xA4sswort"}, R"("p\u00e4sswort" "p\u00E4sswort")",
       R"("***" "***")"},
      {"JSON surrogate pair", {"key\xF0\x9F\x94\x91"}, R"("key\ud83d\udd11")", R"("***")"},
      {"JSON control escape", {"tab\there"}, R"("tab\there")", R"("***")"},
      {"percent-encoded", {"sk/ab+cd="}, "?k=sk%2Fab%2Bcd%3D&k=sk%2fab%2bcd%3d",
       "?k=***&k=***"},
      {"nothing to find", {"sk-1234"}, "no key here", "no key here"},
      {"empty text", {"sk-1234"}, "", ""},
  };
  for (const Case& c : cases) {
    SecretSet set;
    // Where one secret lies inside another, as pass1234 inside user:pass1234, the whole longer
    // match is masked as one run.
    for (const std::string_view secret : c.secrets) set.add(secret);
    // The row name is streamed into the failure message so a mismatch names its case.
    EXPECT_EQ(set.redact(c.in), c.out) << c.name;
  }
}

// The scheme word and the blanks around it are stripped and matched in any case. What remains
// becomes a secret under the same four-character minimum, so a lone scheme word or "Bearer abc"
// adds nothing.
TEST(Secrets, HttpCredentialFormsAreSecretsWithoutTheirScheme) {
  struct Case {
    const char* name;
    std::string authorization;
    std::string in, out;
  };
  // The last row shows the stars land inside the scheme word itself once the credential "Bear" is
  // a secret: "Bearer" keeps only its tail "er".
  const Case cases[] = {
      {"bearer", "Bearer sk-abcdef", "Authorization: Bearer sk-abcdef",
       "Authorization: Bearer ***"},
      {"scheme in any case, blanks", "  bearer   sk-abcdef ", "sk-abcdef", "***"},
      // user:hunter2; the user name is not a secret, the password is.
      {"basic", "Basic dXNlcjpodW50ZXIy", "Basic dXNlcjpodW50ZXIy user:hunter2",
       "Basic *** user:***"},
      {"no scheme", "rawtoken123", "got rawtoken123", "got ***"},
      {"no scheme, trailing blanks", "rawtoken123 \t", "got rawtoken123", "got ***"},
      {"a scheme word alone", "Bearer", "Missing Bearer token", "Missing Bearer token"},
      {"short credentials", "Bearer abc", "Bearer abc", "Bearer abc"},
      // An empty key still sends the scheme and its blank: the scheme is no secret.
      {"empty bearer", "Bearer ", "Missing Bearer token; send Authorization: Bearer <key>",
       "Missing Bearer token; send Authorization: Bearer <key>"},
      {"empty basic", "Basic  ", "Basic realm=x", "Basic realm=x"},
      {"credentials that are a word of the scheme", "Bearer Bear", "Bearer Bear", "***er ***"},
  };
  for (const Case& c : cases) {
    SecretSet set;
    set.add_authorization(c.authorization);
    EXPECT_EQ(set.redact(c.in), c.out) << c.name;
  }

  // The header curl builds from a URL's user:password, and the password itself.
  SecretSet basic;
  basic.add_basic_credentials("bob", "pw");  // "Ym9iOnB3": short password, long token
  basic.add_basic_credentials("neo4j", "s3cret-pass");
  // Both Basic tokens and the long password are masked. "pw" stays because it is under four
  // characters, even though its encoded token is long enough.
  EXPECT_EQ(basic.redact("Basic Ym9iOnB3, pw; Basic bmVvNGo6czNjcmV0LXBhc3M= s3cret-pass"),
            "Basic ***, pw; Basic *** ***");
  // A default-built set holds no secrets and returns its input unchanged.
  EXPECT_TRUE(SecretSet().empty());
  EXPECT_EQ(SecretSet().redact("as is"), "as is");
}

}  // namespace
}  // namespace vyrn
