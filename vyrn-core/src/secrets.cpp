#include <vyrn/core/json_writer.hpp>
#include <vyrn/core/secrets.hpp>
#include <vyrn/core/text.hpp>

#include "json_utf8.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace vyrn {

namespace {

constexpr std::size_t kShortestSecret = 4;  // characters

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // not a continuation byte
  }));
}

constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";

void append_u_escape(std::string& out, unsigned unit, std::string_view hex) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 0xF]);
}

// The code point of a well-formed UTF-8 sequence of `len` bytes.
char32_t decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  char32_t cp = p[0] & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}

// The secret as a JSON string's contents (no quotes), as our own writer spells it.
std::string json_spelling(std::string_view secret) {
  std::string quoted;
  append_json_string(quoted, secret);
  return quoted.substr(1, quoted.size() - 2);
}

// JSON text with every "/" escaped as "\/", as some writers do.
std::string with_escaped_slashes(std::string_view json) {
  std::string out;
  for (const char c : json) {
    if (c == '/') out += '\\';
    out.push_back(c);
  }
  return out;
}

// JSON text with every character from U+0080 on as \u escapes (a surrogate pair above
// U+FFFF) with these hex digits, as ASCII-only writers spell it.
std::string with_ascii_escapes(std::string_view json, std::string_view hex) {
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  std::string out;
  for (std::size_t i = 0; i < json.size();) {
    std::size_t bad = 0;
    const std::size_t len =
        p[i] < 0x80 ? 0 : json_utf8::sequence_length(p + i, json.size() - i, bad);
    if (len == 0) {
      out.push_back(json[i++]);
      continue;
    }
    const char32_t cp = decode(p + i, len);
    if (cp > 0xFFFF) {
      append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10), hex);
      append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), hex);
    } else {
      append_u_escape(out, static_cast<unsigned>(cp), hex);
    }
    i += len;
  }
  return out;
}

// Every byte but the unreserved characters of a URL as %XX.
std::string percent_spelling(std::string_view secret, std::string_view hex) {
  std::string out;
  for (const char ch : secret) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// The bytes that standard base64 text encodes; nothing when it is not base64.
std::string from_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the bytes of the padding as decoded zeros.
  std::size_t size = static_cast<std::size_t>(n);
  for (std::size_t k = text.size(); k > 0 && text[k - 1] == '='; --k) --size;
  out.resize(std::min(size, out.size()));
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_leading_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_blanks(std::string_view s) {
  s = trim_leading_blanks(s);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The names of the HTTP authentication schemes registered with IANA: a header value that
// is one of them alone carries an empty key, not a secret.
bool is_scheme_name(std::string_view word) {
  static constexpr std::string_view kSchemes[] = {
      "Basic", "Bearer", "Concealed", "Digest", "DPoP", "GNAP", "HOBA", "Mutual",
      "Negotiate", "OAuth", "PrivateToken", "SCRAM-SHA-1", "SCRAM-SHA-256", "vapid"};
  return std::any_of(std::begin(kSchemes), std::end(kSchemes),
                     [&](std::string_view scheme) { return equals_ignoring_ascii_case(word, scheme); });
}

std::string replace_spellings(std::string_view text, const std::vector<std::string>& spellings) {
  std::vector<bool> hidden;
  for (const std::string& s : spellings) {
    // Every occurrence, overlapping ones included: a secret "abab" in "ababab".
    for (std::size_t at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1)) {
      if (hidden.empty()) hidden.resize(text.size(), false);
      std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(at),
                hidden.begin() + static_cast<std::ptrdiff_t>(at + s.size()), true);
    }
  }
  if (hidden.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!hidden[i]) {
      out.push_back(text[i++]);
      continue;
    }
    out.append(kRedacted);
    while (i < text.size() && hidden[i]) ++i;
  }
  return out;
}

}  // namespace

void SecretSet::add(std::string_view secret) {
  if (character_count(secret) < kShortestSecret) return;
  std::vector<std::string> found{std::string(secret)};
  const std::string json = json_spelling(secret);
  for (const std::string& form : {json, with_escaped_slashes(json)}) {
    found.push_back(form);
    found.push_back(with_ascii_escapes(form, kLowerHex));
    found.push_back(with_ascii_escapes(form, kUpperHex));
  }
  found.push_back(percent_spelling(secret, kUpperHex));
  found.push_back(percent_spelling(secret, kLowerHex));
  for (std::string& s : found) {
    if (s.empty() || std::find(spellings_.begin(), spellings_.end(), s) != spellings_.end()) {
      continue;
    }
    spellings_.push_back(std::move(s));
  }
}

void SecretSet::add_authorization(std::string_view header_value) {
  // "scheme credentials", or a bare credential alone. A lone word is the credential unless
  // it names a scheme: "Bearer " (an empty key) holds no secret, "rawtoken123 " does.
  const std::string_view value = trim_blanks(header_value);
  const std::size_t blank = value.find_first_of(" \t");
  if (blank == std::string_view::npos) {
    if (!is_scheme_name(value)) add(value);
    return;
  }
  const std::string_view scheme = value.substr(0, blank);
  const std::string_view credentials = trim_blanks(value.substr(blank));
  add(credentials);
  if (equals_ignoring_ascii_case(scheme, "Basic")) {
    const std::string decoded = from_base64(credentials);
    const std::size_t colon = decoded.find(':');
    if (colon != std::string::npos) add(std::string_view(decoded).substr(colon + 1));
  }
}

void SecretSet::add_basic_credentials(std::string_view user, std::string_view password) {
  add(password);
  std::string pair(user);
  pair += ':';
  pair += password;
  add(base64(pair));
}

std::string SecretSet::redact(std::string_view text) const {
  if (spellings_.empty()) return std::string(text);
  return replace_spellings(text, spellings_);
}

}  // namespace vyrn
