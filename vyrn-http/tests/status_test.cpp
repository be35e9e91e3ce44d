/*
 * Checks the status line text for known and unknown codes through both the free status_text and
 * Response, the 200..299 success bounds, and that text() repairs ill-formed UTF-8 while body()
 * keeps the raw bytes.
 */
#include <vyrn/http/client.hpp>

#include <gtest/gtest.h>

namespace vyrn::http {
namespace {

TEST(StatusText, StandardPhrasesAndUnknownCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {204, "204 No Content"},
      {301, "301 Moved Permanently"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      // codes without a standard phrase
      {299, "299 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {420, "420 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  // Each code goes through both paths, so the free function and the Response member must produce
  // the same string.
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(c.code), c.text);
    EXPECT_EQ(Response(c.code, "").status_text(), c.text);
  }
}

TEST(Response, SuccessIsTwoHundredToTwoNinetyNine) {
  EXPECT_FALSE(Response(199, "").is_success());
  EXPECT_TRUE(Response(200, "").is_success());
  EXPECT_TRUE(Response(299, "").is_success());
  EXPECT_FALSE(Response(300, "").is_success());
}

TEST(Response, TextReplacesIllFormedUtf8) {
  // The input holds a valid two-byte sequence, two stray bytes and a truncated sequence at the
  // end. The expected text keeps the valid sequence, gives each stray byte its own replacement
  // character and gives the truncated tail just one.
  const std::string bytes = "ok \xC3\xA9 \xFF\xFE end \xE2\x82";
  const Response response(500, bytes);
  EXPECT_EQ(response.body(), bytes);
  EXPECT_EQ(response.text(), "ok \xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD");
}

}  // namespace
}  // namespace vyrn::http
