/*
 * Signs and checks cookie values and gives handlers short ways to answer through the response
 * writer. A secure cookie travels as encoded value, timestamp and signature joined by "|"; on its
 * return the signature is recomputed first, then the age is checked, and the value is decoded
 * last. Both directions take the secret from the server's configuration, so a changed secret makes
 * earlier cookies fail. The answering methods set headers before the status and the status before
 * the body, because a header set after the header block has gone out would be lost.
 */
#include "web/context.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <charconv>
#include <cstdlib>

#include "web/log.h"
#include "web/mime.h"
#include "web/server.h"
#include "web/web_time.h"

namespace web {
namespace {

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Base64Encode(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the zero byte that
  // EVP_EncodeBlock adds. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize below
  // drops the extra one.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns -1 for anything outside the alphabet, "=" included; the decoder deals with padding
// before it asks here.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard, padded Base64. On malformed input the bytes of the whole
// quanta before the fault are returned: a signed value is only decoded after
// its signature was checked, so a fault here means a sender that holds the
// key, and the value is kept as far as it goes.
std::string Base64DecodePrefix(std::string_view text) {
  std::string out;
  // One to three characters left over at the end don't form a group and are ignored.
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding may stand only in the third and fourth place. "QQ==" gives 16, 16, 0, 0, which
      // joins to 0x410000; with two pads just the first byte, "A", is output.
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0) {
        return out;  // data after padding
      } else {
        v[k] = Base64Value(c);
        if (v[k] < 0) return out;
      }
    }
    // A padded group has to be the last one. If more text follows, the function returns before
    // adding this group's bytes.
    if (pad > 0 && i + 4 != text.size()) return out;
    std::uint32_t word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((word >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((word >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(word & 0xFF));
  }
  return out;
}

// Hashes a followed directly by b and returns 40 lower-case hexadecimal digits, the high half of
// each byte first. Signing and checking must pass the parts in the same order, or no signature
// would match.
std::string HmacSha1Hex(std::string_view key, std::string_view a, std::string_view b) {
  std::string data;
  data.reserve(a.size() + b.size());
  data.append(a).append(b);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// A number with its base taken from the prefix: "0x" hexadecimal, "0b"
// binary, "0o" or a leading "0" octal, else decimal; a sign may lead.
// Anything else, or a value out of range, counts as 0.
std::int64_t ParseTimestamp(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The prefix needs at least one digit after it. A bare "0x" falls through to the octal case,
  // where the remaining "x" doesn't parse and gives 0. "0x1F" is 31 and "010" is 8.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  // Parsing into an unsigned type accepts no further sign, so "+-5" gives 0. Comparing the end
  // pointer rejects trailing characters such as in "12a".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  if (!negative && value > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  // The negative side reaches one further, so that INT64_MIN can be read. The subtraction below is
  // done unsigned because negating that value as signed would overflow.
  if (negative && value > static_cast<std::uint64_t>(INT64_MAX) + 1) return 0;
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

}  // namespace

std::string CookieHeaderValue(std::string_view name, std::string_view value, std::int64_t age_seconds,
                              std::int64_t now) {
  // Age 0 picks a fixed date far ahead and not "expires now". A negative age gives a time in the
  // past, which makes browsers drop the cookie.
  std::int64_t expires = age_seconds == 0 ? 2147483647 : now + age_seconds;
  return fmt::format("{}={}; expires={}", name, value, WebTime(expires));
}

// The signature covers the encoded text, not the raw value. Base64 contains no "|", so a value
// that has bars of its own can't disturb the later split.
std::string SignCookieValue(std::string_view secret, std::string_view value, std::int64_t now) {
  std::string encoded = Base64Encode(value);
  std::string timestamp = std::to_string(now);
  std::string signature = HmacSha1Hex(secret, encoded, timestamp);
  return encoded + "|" + timestamp + "|" + signature;
}

std::pair<std::string, bool> VerifyCookieValue(std::string_view secret, std::string_view signed_value,
                                               std::int64_t now) {
  // Only the first two bars separate parts. Further ones stay in the signature part, which then
  // differs from the expected digits.
  std::size_t first = signed_value.find('|');
  if (first == std::string_view::npos) return {std::string(), false};
  std::size_t second = signed_value.find('|', first + 1);
  if (second == std::string_view::npos) return {std::string(), false};
  std::string_view encoded = signed_value.substr(0, first);
  std::string_view timestamp = signed_value.substr(first + 1, second - first - 1);
  std::string_view signature = signed_value.substr(second + 1);
  std::string expected = HmacSha1Hex(secret, encoded, timestamp);
  // Constant time, so that the comparison tells nothing about how much of a
  // forged signature was right.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return {std::string(), false};
  }
  // A timestamp that doesn't parse counts as 0 and is then too old. A cookie signed exactly
  // kSecureCookieMaxAge seconds ago still passes.
  std::int64_t signed_at = ParseTimestamp(timestamp);
  if (now - kSecureCookieMaxAge > signed_at) return {std::string(), false};
  return {Base64DecodePrefix(encoded), true};
}

void Context::WriteString(std::string_view text) { writer_->Write(text); }

// Returns normally, so a handler that wants to stop here has to return by itself.
void Context::Abort(int status, std::string_view body) {
  writer_->WriteHeader(status);
  writer_->Write(body);
}

void Context::Redirect(int status, std::string_view url) {
  // Has to come before WriteHeader, or the redirect would go out without its target.
  writer_->Header().Set("Location", std::string(url));
  writer_->WriteHeader(status);
  writer_->Write(fmt::format("Redirecting to: {}", url));
}

void Context::NotModified() { writer_->WriteHeader(304); }

void Context::NotFound(std::string_view message) {
  writer_->WriteHeader(404);
  writer_->Write(message);
}

void Context::ContentType(std::string_view extension) {
  std::string ext(extension);
  // Accepts "json" and ".json" alike. The empty test comes first because front() on an empty
  // string is undefined. An unknown extension leaves the present Content-Type alone.
  if (ext.empty() || ext.front() != '.') ext.insert(ext.begin(), '.');
  std::optional<std::string> type = TypeByExtension(ext);
  if (type) writer_->Header().Set("Content-Type", *type);
}

void Context::SetHeader(std::string_view name, std::string value, bool unique) {
  if (unique) {
    writer_->Header().Set(name, std::move(value));
  } else {
    writer_->Header().Add(name, std::move(value));
  }
}

void Context::SetCookie(std::string_view name, std::string_view value, std::int64_t age_seconds) {
  // Added, not set, since every cookie needs its own Set-Cookie line; replacing would drop cookies
  // set earlier.
  writer_->Header().Add("Set-Cookie", CookieHeaderValue(name, value, age_seconds, NowUnix()));
}

void Context::SetSecureCookie(std::string_view name, std::string_view value, std::int64_t age_seconds) {
  // The local copy keeps this configuration alive during the call even if the server is given
  // another one. Without a secret no cookie is sent, and the caller learns of it only through the
  // debug log.
  std::shared_ptr<ServerConfig> config = Server->Config;
  if (config == nullptr || config->CookieSecret.empty()) {
    Log(LogLevel::kDebug,
        "Secret Key for secure cookies has not been set. Please assign a cookie secret to "
        "web.Config.CookieSecret.\r\n");
    return;
  }
  SetCookie(name, SignCookieValue(config->CookieSecret, value, NowUnix()), age_seconds);
}

std::pair<std::string, bool> Context::GetSecureCookie(std::string_view name) {
  std::shared_ptr<ServerConfig> config = Server->Config;
  if (config == nullptr || config->CookieSecret.empty()) return {std::string(), false};
  // The first cookie with this name decides. If it fails the check, a later one of the same name
  // isn't tried, and the caller gets an empty string and false.
  for (const web::Cookie& cookie : Request->Cookies()) {
    if (cookie.name != name) continue;
    return VerifyCookieValue(config->CookieSecret, cookie.value, NowUnix());
  }
  return {std::string(), false};
}

void Context::Close() { writer_->Close(); }
web::Header& Context::Header() { return writer_->Header(); }
base::Result<std::size_t> Context::Write(std::string_view bytes) { return writer_->Write(bytes); }
void Context::WriteHeader(int status) { writer_->WriteHeader(status); }

}  // namespace web
