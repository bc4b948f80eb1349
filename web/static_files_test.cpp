#include "web/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "web/test_support.h"
#include "web/web_time.h"

namespace web {
namespace {

using testing::RecordingWriter;

class StaticFileCacheTest : public ::testing::Test {
 protected:
  StaticFileCacheTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("web-static-files-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
  }
  ~StaticFileCacheTest() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  static Request MakeRequest(const std::string& method, const std::string& extra_name = "",
                             const std::string& extra_value = "") {
    Request r;
    r.method = method;
    if (!extra_name.empty()) r.header.Set(extra_name, extra_value);
    return r;
  }

  // The answer of the file on disk, as the dispatch gave it before copies.
  static RecordingWriter FromDisk(const Request& r, const std::string& path) {
    RecordingWriter w;
    ServeFile(w, r, path);
    return w;
  }

  // The answer through the cache, the way the dispatch asks it: the status
  // read afresh, then the copy or the open file.
  static RecordingWriter Through(StaticFileCache& cache, const Request& r, const std::string& path,
                                 bool* from_copy = nullptr) {
    RecordingWriter w;
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    bool copied = cache.ServeUnchanged(w, r, path, st);
    if (from_copy != nullptr) *from_copy = copied;
    if (!copied) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0) << path;
      EXPECT_EQ(::fstat(fd, &st), 0);
      cache.ServeAndKeep(w, r, path, fd, st);
    }
    return w;
  }

  static void ExpectSameAnswer(const RecordingWriter& got, const RecordingWriter& want, const std::string& what) {
    EXPECT_EQ(got.status, want.status) << what;
    EXPECT_EQ(got.body, want.body) << what;
    ASSERT_EQ(got.sent.entries().size(), want.sent.entries().size()) << what;
    for (std::size_t i = 0; i < want.sent.entries().size(); ++i) {
      EXPECT_EQ(got.sent.entries()[i].name, want.sent.entries()[i].name) << what;
      EXPECT_EQ(got.sent.entries()[i].values, want.sent.entries()[i].values) << what;
    }
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

// Every kind of request gets from a copy exactly the answer the file on disk
// gives: status, every header in order (type by extension or by a look at
// the content, Last-Modified, ranges) and body.
TEST_F(StaticFileCacheTest, CopiesAnswerExactlyAsTheFileOnDisk) {
  std::string binary("\x89PNG\r\n\x1a\n\0\0\0rest", 15);
  const std::vector<std::string> paths = {Write("page.css", "0123456789"), Write("notes", "plain words\n"),
                                          Write("blob", binary), Write("empty.txt", "")};
  struct stat st;
  ASSERT_EQ(::stat(paths[0].c_str(), &st), 0);
  const std::string modified = WebTime(st.st_mtime);
  const std::string before = WebTime(st.st_mtime - 3600);
  const std::vector<Request> requests = {
      MakeRequest("GET"),
      MakeRequest("HEAD"),
      MakeRequest("GET", "Range", "bytes=2-4"),
      MakeRequest("GET", "Range", "bytes=-3"),
      MakeRequest("GET", "Range", "bytes=5-"),
      MakeRequest("GET", "Range", "bytes=40-"),
      MakeRequest("GET", "Range", "bytes=1-2,4-5"),
      MakeRequest("HEAD", "Range", "bytes=0-1"),
      MakeRequest("GET", "If-Modified-Since", modified),
      MakeRequest("GET", "If-Modified-Since", before),
      MakeRequest("GET", "If-Unmodified-Since", before),
      MakeRequest("GET", "If-Unmodified-Since", modified),
  };
  Request if_range = MakeRequest("GET", "Range", "bytes=1-3");
  if_range.header.Set("If-Range", modified);
  Request if_range_stale = if_range;
  if_range_stale.header.Set("If-Range", before);

  StaticFileCache cache(std::chrono::seconds(0));
  for (const std::string& path : paths) {
    std::vector<Request> all = requests;
    all.push_back(if_range);
    all.push_back(if_range_stale);
    for (const Request& r : all) {
      std::string what = path + " " + r.method + " " + r.header.Get("Range") + r.header.Get("If-Modified-Since") +
                         r.header.Get("If-Unmodified-Since");
      RecordingWriter disk = FromDisk(r, path);
      bool from_copy = false;
      RecordingWriter cached = Through(cache, r, path, &from_copy);
      ExpectSameAnswer(cached, disk, what);
      EXPECT_TRUE(from_copy || &r == &all.front()) << what;  // the first request copies it
    }
  }
  EXPECT_EQ(cache.size(), paths.size());
}

// A copy answers only while the file is the one it was taken from: a write
// (longer, shorter), a new mode, new times, another file renamed onto the
// path are each seen by the next request.
TEST_F(StaticFileCacheTest, AChangedOrReplacedFileIsReadAgain) {
  StaticFileCache cache(std::chrono::seconds(0));
  const std::string path = Write("page.html", "first");
  struct Change {
    std::string what;
    std::function<void()> make;
    std::string content;
  };
  const std::vector<Change> changes = {
      {"appended", [&] { std::ofstream(path, std::ios::app) << " and more"; }, "first and more"},
      {"truncated", [&] { Write("page.html", "1st"); }, "1st"},
      {"mode", [&] { ::chmod(path.c_str(), 0600); }, "1st"},
      {"times", [&] {
         struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
         ::utimensat(AT_FDCWD, path.c_str(), times, 0);
       }, "1st"},
      {"renamed over", [&] {
         std::string other = Write("other.html", "the other one");
         std::filesystem::rename(other, path);
       }, "the other one"},
  };
  RecordingWriter first = Through(cache, MakeRequest("GET"), path);
  EXPECT_EQ(first.body, "first");
  for (const Change& change : changes) {
    bool from_copy = true;
    change.make();
    RecordingWriter w = Through(cache, MakeRequest("GET"), path, &from_copy);
    EXPECT_FALSE(from_copy) << change.what;
    EXPECT_EQ(w.body, change.content) << change.what;
    ExpectSameAnswer(w, FromDisk(MakeRequest("GET"), path), change.what);
    // And the next request is answered from the new copy.
    RecordingWriter again = Through(cache, MakeRequest("GET"), path, &from_copy);
    EXPECT_TRUE(from_copy) << change.what;
    ExpectSameAnswer(again, w, change.what);
  }
}

// A file written a moment ago is not copied: a rewrite within the same tick
// of the file system's clock would keep its status, so only the file on disk
// can tell. Large files are not copied either.
TEST_F(StaticFileCacheTest, RecentOrLargeFilesAreNotCopied) {
  StaticFileCache cache(std::chrono::seconds(2), /*max_file_bytes=*/16);
  const std::string path = Write("fresh.txt", "abcd");
  EXPECT_EQ(Through(cache, MakeRequest("GET"), path).body, "abcd");
  EXPECT_EQ(cache.size(), 0u);
  Write("fresh.txt", "wxyz");  // same size, likely the same tick
  bool from_copy = true;
  EXPECT_EQ(Through(cache, MakeRequest("GET"), path, &from_copy).body, "wxyz");
  EXPECT_FALSE(from_copy);

  StaticFileCache small(std::chrono::seconds(0), /*max_file_bytes=*/16);
  const std::string large = Write("large.txt", std::string(17, 'x'));
  EXPECT_EQ(Through(small, MakeRequest("GET"), large).body, std::string(17, 'x'));
  EXPECT_EQ(Through(small, MakeRequest("GET"), large, &from_copy).body, std::string(17, 'x'));
  EXPECT_FALSE(from_copy);
  EXPECT_EQ(small.size(), 0u);
}

}  // namespace
}  // namespace web
