/*
 * Sends HTTP requests and probes TCP ports through libcurl, with a fresh handle for each call.
 * Send first puts the URL through CheckUrlAllowed, which splits it with ParseUrl and judges the
 * scheme and host, and only then builds the request. ProbeTcp refuses reserved names but applies
 * no scheme rule, as it sends no HTTP. Both work from a copy of the process-wide time-outs, so
 * SetTimeouts affects later calls and not those already running.
 */
#include "utils/https/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <memory>
#include <mutex>

namespace utils::https {

namespace {

// Guards timeouts, which is copied in and out whole so that a caller never sees half of a change.
std::mutex timeouts_mutex;
Timeouts timeouts;

// Has to come before other libcurl use, so ParseUrl, Send and ProbeTcp each call it. Threads that
// arrive during the first call wait until it has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let unique_ptr free libcurl objects with the matching libcurl function on every
// early return.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl calls this once per received chunk, and the data has no terminating zero. Returning a
// number other than the bytes offered would make it abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string Lower(std::string s) {
  // Taking unsigned char matters: std::tolower is undefined for negative values, which bytes above
  // 0x7F can be as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Limits shared by requests and probes.
void ApplyCommon(CURL* curl, const Timeouts& t) {
  // Keeps libcurl from using signals for its time-outs, which would be unsound with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(t.total.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx status goes back to the caller as the answer. Following it would contact an address that
  // CheckUrlAllowed has not judged.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The proxy variables of the environment are honoured only for what the
  // user set up deliberately; nothing here enables them or disables them.
}

}  // namespace

Timeouts CurrentTimeouts() {
  std::lock_guard<std::mutex> lock(timeouts_mutex);
  return timeouts;
}

void SetTimeouts(const Timeouts& t) {
  std::lock_guard<std::mutex> lock(timeouts_mutex);
  timeouts = t;
}

base::Result<UrlParts> ParseUrl(const std::string& url) {
  GlobalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return base::Error("out of memory");
  // Without flags libcurl does not guess a scheme, so "example.com" alone is an error.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return base::Error::Format("cannot parse URL \"{}\": {}", url, curl_url_strerror(rc));
  UrlParts parts;
  char* part = nullptr;
  // libcurl allocates each part it returns, so each is copied and then released with curl_free.
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    parts.scheme = Lower(part);
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    parts.host = Lower(part);
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &part, 0) == CURLUE_OK) {
    parts.port = std::atoi(part);
    curl_free(part);
  }
  if (parts.scheme.empty() || parts.host.empty()) return base::Error::Format("cannot parse URL \"{}\"", url);
  return parts;
}

bool IsLoopbackHost(const std::string& raw) {
  std::string host = Lower(raw);
  // URLs carry IPv6 addresses in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool IsReservedHost(const std::string& raw) {
  std::string host = Lower(raw);
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (const char* tld : {"example", "invalid", "test"}) {
    std::string name(tld);
    if (host == name) return true;
    // The dot before the ending is required: "api.test" matches, "latest" does not.
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

base::Error CheckUrlAllowed(const std::string& url) {
  auto parts = ParseUrl(url);
  if (!parts.ok()) return parts.error;
  // Comes before the scheme rules, so a reserved name is reported as such even under plain http.
  if (IsReservedHost(parts.value.host)) {
    return base::Error::Format("not sending to \"{}\": a reserved name that never resolves (no service is configured)", url);
  }
  if (parts.value.scheme == "https") return {};
  if (parts.value.scheme == "http" && IsLoopbackHost(parts.value.host)) return {};
  return base::Error::Format("refusing to send to \"{}\": only https, or http to a loopback host", url);
}

base::Result<Response> Send(const Request& request) {
  base::Error allowed = CheckUrlAllowed(request.url);
  if (allowed.failed()) return allowed;
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return base::Error("cannot create an HTTP request");
  Timeouts t = CurrentTimeouts();
  ApplyCommon(curl.get(), t);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  // libcurl counts whole seconds here and zero would switch the stall check off. So 1500 ms
  // becomes 1, and 200 ms is raised from 0 to 1.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(t.stall.count() / 1000)));
  curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CUSTOMREQUEST changes only the method's name; without NOBODY libcurl would still expect a body
  // after a HEAD.
  if (request.method == "HEAD") curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  if (request.has_body) {
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends. The explicit size lets it contain zero bytes.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return base::Error("out of memory");
    // Appending to a non-empty list returns the same head. Ownership is given up first, as reset
    // would otherwise free the list it is about to hold.
    headers.release();
    headers.reset(next);
  }
  // curl would add "Expect: 100-continue" to larger bodies; the services
  // answer at once, so the extra round trip is only a delay.
  curl_slist* next = curl_slist_append(headers.get(), "Expect:");
  if (!next) return base::Error("out of memory");
  headers.release();
  headers.reset(next);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  if (request.basic_auth) {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl.get(), CURLOPT_USERNAME, request.basic_user.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, request.basic_password.c_str());
  }
  Response response;
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response.body);
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = curl_easy_perform(curl.get());
  // Only transport failures land here; a 404 or 500 is a completed transfer and is returned as a
  // response.
  if (rc != CURLE_OK) {
    // The detail names the host and the cause, never headers or bodies.
    return base::Error::Format("{} {}: {}", request.method, request.url, detail[0] ? detail : curl_easy_strerror(rc));
  }
  // libcurl writes a long through this pointer, so an int could not be passed directly.
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

base::Error ProbeTcp(const std::string& host, int port) {
  if (IsReservedHost(host)) {
    return base::Error::Format("dial tcp {}:{}: a reserved name that never resolves (no service is configured)", host, port);
  }
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return base::Error("cannot create a connection");
  ApplyCommon(curl.get(), CurrentTimeouts());
  std::string target = host;
  if (target.find(':') != std::string::npos && target.front() != '[') target = "[" + target + "]";
  std::string url = "http://" + target + ":" + std::to_string(port) + "/";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Stops once the connection stands, so the http URL only carries host and port and no request is
  // sent.
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    return base::Error::Format("dial tcp {}:{}: {}", host, port, detail[0] ? detail : curl_easy_strerror(rc));
  }
  return {};
}

}  // namespace utils::https
