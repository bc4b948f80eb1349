// The MIME type table: file extension to content type.
//
// Ten built-in entries, extended by the system's MIME type files
// ("/etc/mime.types" and the like); the built-in entries win over the
// files. Text types from the files get "; charset=utf-8" when they name no
// charset. The table is read once, on first use, and is read-only after.
#ifndef ZEL_WEB_MIME_H_
#define ZEL_WEB_MIME_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// The type for an extension that starts with "." (".css"); tried as given,
// then in lower case.
std::optional<std::string> TypeByExtension(std::string_view extension);

// The files read to extend the table, in order.
const std::vector<std::string>& MimeTypeFiles();

}  // namespace web

#endif  // ZEL_WEB_MIME_H_
