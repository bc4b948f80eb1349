// Serving one file from disk as an answer: content type from the extension
// (or a look at the content), "Last-Modified", conditional requests
// (If-Modified-Since, If-Unmodified-Since, If-Range) and single byte ranges.
#ifndef ZEL_WEB_STATIC_FILES_H_
#define ZEL_WEB_STATIC_FILES_H_

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "web/request.h"
#include "web/response_writer.h"

namespace web {

// True when the path exists and is not a folder; any error counts as absent.
bool FileExists(const std::string& path);

// Answers the request with the file at `path`.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);
// The same with the file already open (`fd`, which it closes) and its
// status read: a file that is not a folder.
void ServeOpenFile(ResponseWriter& w, const Request& r, const std::string& path, int fd, const struct stat& st);

// Copies of small static files, so that a file asked for again is answered
// without opening and reading it: the caller reads the path's status afresh
// for every request, and a copy answers only while that status (device,
// inode, size, mode, modification and change times) is the one it was taken
// under. Any write, rename onto the path, removal or change of access
// changes one of these, so the answer is byte for byte the one the file on
// disk would give. Safe for concurrent use.
class StaticFileCache {
 public:
  // A file is copied only while it is at most `max_file_bytes`, and only
  // once its last change is `settled` old: a change made within the same
  // tick of the file system's clock as the status read leaves the times as
  // they were, and a copy taken then could pass for current. The copies
  // together take at most `max_total_bytes`.
  explicit StaticFileCache(std::chrono::seconds settled = std::chrono::seconds(2),
                           std::size_t max_file_bytes = 64 * 1024, std::size_t max_total_bytes = 8 * 1024 * 1024);
  ~StaticFileCache();
  StaticFileCache(const StaticFileCache&) = delete;
  StaticFileCache& operator=(const StaticFileCache&) = delete;

  // Answers from the copy of `path` when one was taken under status `st`
  // (read just now); false (nothing written) otherwise.
  bool ServeUnchanged(ResponseWriter& w, const Request& r, const std::string& path, const struct stat& st);
  // Answers with the open file `fd` (closed here) of status `st`, as
  // ServeOpenFile does, and keeps a copy of it when it is small and has not
  // changed for a while.
  void ServeAndKeep(ResponseWriter& w, const Request& r, const std::string& path, int fd, const struct stat& st);

  // The number of files copied.
  std::size_t size() const;

  static constexpr std::size_t kMaxEntries = 1024;

 private:
  struct Entry;
  static void Serve(ResponseWriter& w, const Request& r, const std::string& path, const Entry& entry);
  std::shared_ptr<const Entry> Copy(const std::string& path, int fd, const struct stat& st);

  const std::chrono::seconds settled_;
  const std::size_t max_file_bytes_;
  const std::size_t max_total_bytes_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;  // guarded by mutex_
  std::size_t total_bytes_ = 0;                                            // guarded by mutex_
};

}  // namespace web

#endif  // ZEL_WEB_STATIC_FILES_H_
