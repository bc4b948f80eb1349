#include "web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "web/mime.h"
#include "web/web_time.h"

namespace web {
namespace {

struct ByteRange {
  std::int64_t start;
  std::int64_t length;
};

// A content type for a file whose extension the table does not know: text
// when the first bytes are printable UTF-8 text, else generic binary.
std::string SniffContentType(int fd) {
  unsigned char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return "text/plain; charset=utf-8";
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = buf[i];
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::optional<std::int64_t> ParseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

enum class RangeParse { kNone, kOne, kIgnore, kUnsatisfiable };

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n". Several ranges are
// answered with the whole file, which a client must accept.
RangeParse ParseRange(std::string_view header, std::int64_t size, ByteRange* out) {
  if (header.empty()) return RangeParse::kNone;
  if (header.substr(0, 6) != "bytes=") return RangeParse::kIgnore;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return RangeParse::kIgnore;
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeParse::kIgnore;
  std::string_view first = spec.substr(0, dash);
  std::string_view last = spec.substr(dash + 1);
  if (first.empty()) {
    std::optional<std::int64_t> n = ParseNumber(last);
    if (!n) return RangeParse::kIgnore;
    if (*n == 0 || size == 0) return RangeParse::kUnsatisfiable;
    std::int64_t length = *n > size ? size : *n;
    *out = ByteRange{size - length, length};
    return RangeParse::kOne;
  }
  std::optional<std::int64_t> start = ParseNumber(first);
  if (!start) return RangeParse::kIgnore;
  if (*start >= size) return RangeParse::kUnsatisfiable;
  std::int64_t end = size - 1;
  if (!last.empty()) {
    std::optional<std::int64_t> e = ParseNumber(last);
    if (!e || *e < *start) return RangeParse::kIgnore;
    if (*e < end) end = *e;
  }
  *out = ByteRange{*start, end - *start + 1};
  return RangeParse::kOne;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  ServeOpenFile(w, r, path, fd, st);
}

void ServeOpenFile(ResponseWriter& w, const Request& r, const std::string& path, int fd, const struct stat& st) {
  const std::int64_t size = st.st_size;
  const std::int64_t modified = st.st_mtime;
  Header& header = w.Header();

  // Conditional requests, by modification time (whole seconds, as sent).
  std::string unmodified_since = r.header.Get("If-Unmodified-Since");
  if (!unmodified_since.empty()) {
    std::optional<std::int64_t> t = ParseHttpDate(unmodified_since);
    if (t && modified > *t) {
      ::close(fd);
      w.WriteHeader(412);
      return;
    }
  }
  std::string modified_since = r.header.Get("If-Modified-Since");
  if (!modified_since.empty() && (r.method == "GET" || r.method == "HEAD")) {
    std::optional<std::int64_t> t = ParseHttpDate(modified_since);
    if (t && modified <= *t) {
      ::close(fd);
      header.Del("Content-Type");
      header.Del("Content-Length");
      header.Set("Last-Modified", WebTime(modified));
      w.WriteHeader(304);
      return;
    }
  }

  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  std::optional<std::string> type;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    type = TypeByExtension(std::string_view(path).substr(dot));
  }
  header.Set("Content-Type", type ? *type : SniffContentType(fd));
  header.Set("Last-Modified", WebTime(modified));
  header.Set("Accept-Ranges", "bytes");

  ByteRange range{0, size};
  int status = 200;
  std::string range_header = r.header.Get("Range");
  std::string if_range = r.header.Get("If-Range");
  if (!range_header.empty() && !if_range.empty()) {
    std::optional<std::int64_t> t = ParseHttpDate(if_range);
    if (!t || *t != modified) range_header.clear();  // changed since: send it all
  }
  switch (ParseRange(range_header, size, &range)) {
    case RangeParse::kOne:
      status = 206;
      header.Set("Content-Range", fmt::format("bytes {}-{}/{}", range.start,
                                              range.start + range.length - 1, size));
      break;
    case RangeParse::kUnsatisfiable:
      ::close(fd);
      header.Set("Content-Range", fmt::format("bytes */{}", size));
      header.Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      w.Write("invalid range: failed to overlap\n");
      return;
    default:
      range = ByteRange{0, size};
  }
  header.Set("Content-Length", std::to_string(range.length));
  w.WriteHeader(status);
  if (r.method == "HEAD") {
    ::close(fd);
    return;
  }
  // A buffer no larger than the part sent: most files are far smaller than
  // the 64 KiB steps of a large one.
  std::string buf(static_cast<std::size_t>(std::min<std::int64_t>(range.length, 64 * 1024)), '\0');
  std::int64_t offset = range.start;
  std::int64_t left = range.length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(left < static_cast<std::int64_t>(buf.size()) ? left : buf.size());
    ssize_t n = ::pread(fd, buf.data(), want, offset);
    if (n <= 0) break;
    if (!w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n))).ok()) break;
    offset += n;
    left -= n;
  }
  ::close(fd);
}

}  // namespace web
