// Serving one file from disk as an answer: content type from the extension
// (or a look at the content), "Last-Modified", conditional requests
// (If-Modified-Since, If-Unmodified-Since, If-Range) and single byte ranges.
#ifndef ZEL_WEB_STATIC_FILES_H_
#define ZEL_WEB_STATIC_FILES_H_

#include <sys/stat.h>

#include <string>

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

}  // namespace web

#endif  // ZEL_WEB_STATIC_FILES_H_
