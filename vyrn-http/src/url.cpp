/*
 * Builds request URLs from a base and a path, and shows URLs without their userinfo.
 */
#include <vyrn/http/client.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace vyrn::http {

std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url.append(path);
  return url;
}

std::string url_for_display(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string(url);
  boost::urls::url shown(*parsed);
  shown.remove_userinfo();
  return std::string(shown.buffer());
}

}  // namespace vyrn::http
