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
#include <unordered_map>
#include <vector>

namespace web {

// A table made from the given MIME type files and the built-in entries.
class MimeTable {
 public:
  static MimeTable FromFiles(const std::vector<std::string>& files);
  // The type for an extension that starts with "."; tried as given, then in
  // lower case.
  std::optional<std::string> Lookup(std::string_view extension) const;

 private:
  std::unordered_map<std::string, std::string> types_;
};

// The type for an extension that starts with "." (".css"); tried as given,
// then in lower case.
std::optional<std::string> TypeByExtension(std::string_view extension);

// The files read to extend the table, in order.
const std::vector<std::string>& MimeTypeFiles();

}  // namespace web

#endif  // ZEL_WEB_MIME_H_
