/*
 * Answers requests for files, either from an open descriptor or from a copy kept in memory; one
 * shared function handles conditional requests, byte ranges and HEAD for both. ServeUnchanged
 * writes nothing when it returns false, so a caller can then open the file and pass it to
 * ServeAndKeep, which takes over the descriptor. A kept copy is used only while the caller's file
 * status equals the one it was taken under. One mutex guards the map and its byte total, while
 * file reading and sending happen outside it.
 */
#include "web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>

#include "web/mime.h"
#include "web/web_time.h"

namespace web {
namespace {

// A start offset and a byte count, not an end offset; a range from ParseRange lies wholly inside
// the file.
struct ByteRange {
  std::int64_t start;
  std::int64_t length;
};

// A content type for a file whose extension the table does not know: text
// when the first bytes are printable UTF-8 text, else generic binary.
std::string SniffContentType(std::string_view first) {
  if (first.empty()) return "text/plain; charset=utf-8";
  // The bytes must be unsigned: as signed values, those from 0x80 up would be negative and count
  // as control characters. Only control characters decide, so 0x00 or 0x1B means binary.
  for (unsigned char c : first) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string SniffContentType(int fd) {
  char buf[512];
  // Reading at offset 0 leaves the file position alone. A failed read is treated like an empty
  // file and gives text.
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  return SniffContentType(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// The content type an answer names for the file at `path`.
std::string ContentTypeOf(const std::string& path, int fd, std::string_view bytes) {
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  // The dot must come after the last slash: "/a.d/readme" has no extension, and its content is
  // looked at instead.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::optional<std::string> type = TypeByExtension(std::string_view(path).substr(dot));
    if (type) return *type;
  }
  return fd >= 0 ? SniffContentType(fd) : SniffContentType(bytes.substr(0, 512));
}

std::optional<std::int64_t> ParseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits: "12x" and overflowing values are refused.
  // from_chars accepts a minus sign, hence the check for negative values.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// kNone and kIgnore both end in the whole file with 200, and only kUnsatisfiable becomes 416. The
// output range is written for kOne alone.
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
    // A suffix longer than the file means all of it. With size 1000, "-200" gives start 800 and
    // length 200, while "-5000" gives start 0 and length 1000.
    std::int64_t length = *n > size ? size : *n;
    *out = ByteRange{size - length, length};
    return RangeParse::kOne;
  }
  std::optional<std::int64_t> start = ParseNumber(first);
  if (!start) return RangeParse::kIgnore;
  // For an empty file every start lands here, since even 0 is not below the size.
  if (*start >= size) return RangeParse::kUnsatisfiable;
  std::int64_t end = size - 1;
  if (!last.empty()) {
    std::optional<std::int64_t> e = ParseNumber(last);
    if (!e || *e < *start) return RangeParse::kIgnore;
    // The end is inclusive and is cut to the last byte: with size 1000, "900-2000" ends at 999 and
    // has length 100.
    if (*e < end) end = *e;
  }
  *out = ByteRange{*start, end - *start + 1};
  return RangeParse::kOne;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // stat follows symbolic links, so a link to a folder is refused too; everything else that is not
  // a folder passes.
  return !S_ISDIR(st.st_mode);
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // The status is taken from the open descriptor, so it describes the very file that will be read
  // even if the path is replaced meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  ServeOpenFile(w, r, path, fd, st);
}

namespace {

// What an answer needs of a file: its status, and where its bytes are (the
// open file, which is closed once answered, or its copy in memory). Type
// and modification text are given when already known.
struct FileToServe {
  std::int64_t size = 0;
  std::int64_t modified = 0;
  // Below 0 means the content is in `bytes`, and there is nothing to close.
  int fd = -1;
  std::string_view bytes;
  const std::string* content_type = nullptr;
  const std::string* last_modified = nullptr;
};

// Headers must be complete before WriteHeader, so the conditions are settled first, then the
// range, and the body comes last. The closer releases the descriptor on every return path.
void Answer(ResponseWriter& w, const Request& r, const std::string& path, const FileToServe& file) {
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{file.fd};
  const std::int64_t size = file.size;
  const std::int64_t modified = file.modified;
  Header& header = w.Header();

  // Conditional requests, by modification time (whole seconds, as sent).
  std::string unmodified_since = r.header.Get("If-Unmodified-Since");
  if (!unmodified_since.empty()) {
    std::optional<std::int64_t> t = ParseHttpDate(unmodified_since);
    // A date that cannot be parsed is ignored here and below, as if the header were absent.
    if (t && modified > *t) {
      w.WriteHeader(412);
      return;
    }
  }
  std::string modified_since = r.header.Get("If-Modified-Since");
  if (!modified_since.empty() && (r.method == "GET" || r.method == "HEAD")) {
    std::optional<std::int64_t> t = ParseHttpDate(modified_since);
    // Equality counts as unchanged, because the client sends back the time it got from
    // Last-Modified.
    if (t && modified <= *t) {
      header.Del("Content-Type");
      header.Del("Content-Length");
      header.Set("Last-Modified", file.last_modified ? *file.last_modified : WebTime(modified));
      w.WriteHeader(304);
      return;
    }
  }

  header.Set("Content-Type", file.content_type ? *file.content_type : ContentTypeOf(path, file.fd, file.bytes));
  header.Set("Last-Modified", file.last_modified ? *file.last_modified : WebTime(modified));
  header.Set("Accept-Ranges", "bytes");

  ByteRange range{0, size};
  int status = 200;
  std::string range_header = r.header.Get("Range");
  std::string if_range = r.header.Get("If-Range");
  if (!range_header.empty() && !if_range.empty()) {
    std::optional<std::int64_t> t = ParseHttpDate(if_range);
    // The time must match exactly. An entity tag does not parse as a date, so it also leads to the
    // whole file.
    if (!t || *t != modified) range_header.clear();  // changed since: send it all
  }
  switch (ParseRange(range_header, size, &range)) {
    case RangeParse::kOne:
      status = 206;
      header.Set("Content-Range", fmt::format("bytes {}-{}/{}", range.start,
                                              range.start + range.length - 1, size));
      break;
    case RangeParse::kUnsatisfiable:
      header.Set("Content-Range", fmt::format("bytes */{}", size));
      header.Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      w.Write("invalid range: failed to overlap\n");
      return;
    default:
      range = ByteRange{0, size};
  }
  // Set before the HEAD check, so that HEAD reports the same length as GET. For a partial answer
  // this is the length of the range, not of the file.
  header.Set("Content-Length", std::to_string(range.length));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  if (file.fd < 0) {
    w.Write(file.bytes.substr(static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.length)));
    return;
  }
  // A buffer no larger than the part sent: most files are far smaller than
  // the 64 KiB steps of a large one.
  std::string buf(static_cast<std::size_t>(std::min<std::int64_t>(range.length, 64 * 1024)), '\0');
  std::int64_t offset = range.start;
  std::int64_t left = range.length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(left < static_cast<std::int64_t>(buf.size()) ? left : buf.size());
    ssize_t n = ::pread(file.fd, buf.data(), want, offset);
    // Status and length are already sent, so a read that yields nothing can only end the body
    // here.
    if (n <= 0) break;
    if (!w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n))).ok()) break;
    offset += n;
    left -= n;
  }
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Takes ownership of `fd`, which Answer closes. Type and modification text stay null and are
// worked out for each answer.
void ServeOpenFile(ResponseWriter& w, const Request& r, const std::string& path, int fd, const struct stat& st) {
  FileToServe file;
  file.size = st.st_size;
  file.modified = st.st_mtime;
  file.fd = fd;
  Answer(w, r, path, file);
}

// Filled in by Copy and then shared as a pointer to const, so it can be read without the lock.
struct StaticFileCache::Entry {
  // The status the copy was taken under.
  dev_t device;
  ino_t inode;
  off_t size;
  mode_t mode;
  struct timespec modified;
  struct timespec changed;
  std::string bytes;
  std::string content_type;
  std::string last_modified;

  // The inode reveals a file replaced by renaming, and the change time reveals a rewrite whose
  // modification time was set back.
  bool Matches(const struct stat& st) const {
    return st.st_dev == device && st.st_ino == inode && st.st_size == size && st.st_mode == mode &&
           SameTime(st.st_mtim, modified) && SameTime(st.st_ctim, changed);
  }
};

StaticFileCache::StaticFileCache(std::chrono::seconds settled, std::size_t max_file_bytes,
                                 std::size_t max_total_bytes)
    : settled_(settled), max_file_bytes_(max_file_bytes), max_total_bytes_(max_total_bytes) {}

StaticFileCache::~StaticFileCache() = default;

bool StaticFileCache::ServeUnchanged(ResponseWriter& w, const Request& r, const std::string& path,
                                     const struct stat& st) {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return false;
    if (!it->second->Matches(st)) {
      // The size is subtracted before the erase, which may destroy the entry and invalidates the
      // iterator.
      total_bytes_ -= it->second->bytes.size();
      entries_.erase(it);
      return false;
    }
    // This reference keeps the copy alive while it is sent, even if another thread drops it from
    // the map.
    entry = it->second;
  }
  Serve(w, r, path, *entry);
  return true;
}

void StaticFileCache::ServeAndKeep(ResponseWriter& w, const Request& r, const std::string& path, int fd,
                                   const struct stat& st) {
  // Copy writes nothing to the client and leaves the descriptor open, so after a null result the
  // file can still be served directly. Either branch closes the descriptor once.
  std::shared_ptr<const Entry> entry = Copy(path, fd, st);
  if (entry == nullptr) {
    ServeOpenFile(w, r, path, fd, st);
    return;
  }
  ::close(fd);
  Serve(w, r, path, *entry);
}

std::size_t StaticFileCache::size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return entries_.size();
}

// The struct holds only views and pointers into `entry`, so the caller must keep the entry alive
// until this returns.
void StaticFileCache::Serve(ResponseWriter& w, const Request& r, const std::string& path, const Entry& entry) {
  FileToServe file;
  file.size = entry.size;
  file.modified = entry.modified.tv_sec;
  file.bytes = entry.bytes;
  file.content_type = &entry.content_type;
  file.last_modified = &entry.last_modified;
  Answer(w, r, path, file);
}

// Returns null when the file is not to be kept. Reading happens before the lock is taken, so two
// threads may copy the same path at once; the later one replaces the earlier entry.
std::shared_ptr<const StaticFileCache::Entry> StaticFileCache::Copy(const std::string& path, int fd,
                                                                     const struct stat& st) {
  // The negative check must precede the cast, which would turn a negative size into a huge one.
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::size_t>(st.st_size) > max_file_bytes_) {
    return nullptr;
  }
  // Only a file left alone for a while (see the constructor).
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const time_t settled_before = now.tv_sec - static_cast<time_t>(settled_.count());
  // A file rewritten within one step of the file system's clock could show the same times with
  // other content. With 2 settled seconds and a clock at 100, times up to 98 qualify and 99 does
  // not.
  if (st.st_ctim.tv_sec > settled_before || st.st_mtim.tv_sec > settled_before) return nullptr;
  auto entry = std::make_shared<Entry>();
  entry->device = st.st_dev;
  entry->inode = st.st_ino;
  entry->size = st.st_size;
  entry->mode = st.st_mode;
  entry->modified = st.st_mtim;
  entry->changed = st.st_ctim;
  entry->bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < entry->bytes.size()) {
    // pread may return less than asked, so the loop continues from what has arrived.
    ssize_t n = ::pread(fd, entry->bytes.data() + got, entry->bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;  // shrunk or unreadable meanwhile: served the usual way
    got += static_cast<std::size_t>(n);
  }
  entry->content_type = ContentTypeOf(path, -1, entry->bytes);
  entry->last_modified = WebTime(st.st_mtime);
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = entries_.find(path);
  if (it != entries_.end()) {
    // The old copy gives back its bytes before the bound is tested, or the path would be counted
    // twice. It must also go because emplace does not overwrite.
    total_bytes_ -= it->second->bytes.size();
    entries_.erase(it);
  }
  // Full: start afresh rather than track which files are asked for most.
  if (total_bytes_ + entry->bytes.size() > max_total_bytes_ || entries_.size() >= kMaxEntries) {
    // Answers under way hold their own references and are not disturbed. With a bound of 100, 90
    // bytes kept and a new file of 20, all old entries go and the total becomes 20.
    entries_.clear();
    total_bytes_ = 0;
  }
  total_bytes_ += entry->bytes.size();
  entries_.emplace(path, entry);
  return entry;
}

}  // namespace web
