/*
 * Fills a map from extension to content type and answers lookups from it. Files are read in the
 * order given, a later one overwriting an earlier one, before the fixed entries are stored.
 */
#include "web/mime.h"

#include <fstream>
#include <sstream>
#include <unordered_map>

namespace web {
namespace {

using Table = std::unordered_map<std::string, std::string>;

// A line holds a type and then its extensions without dots: "text/x-foo foo bar # note" stores
// ".foo" and ".bar" as "text/x-foo; charset=utf-8". A file that cannot be opened adds nothing.
void AddFromFile(const std::string& path, Table* table) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type;
    if (!(words >> type)) continue;
    if (type.rfind("text/", 0) == 0 && type.find("charset") == std::string::npos) {
      type += "; charset=utf-8";
    }
    std::string ext;
    while (words >> ext) (*table)["." + ext] = type;
  }
}

}  // namespace

const std::vector<std::string>& MimeTypeFiles() {
  static const std::vector<std::string> files = {
      "/etc/mime.types",
      "/etc/apache2/mime.types",
      "/etc/apache/mime.types",
      "/etc/httpd/conf/mime.types",
  };
  return files;
}

MimeTable MimeTable::FromFiles(const std::vector<std::string>& files) {
  MimeTable table;
  Table& t = table.types_;
  for (const std::string& path : files) AddFromFile(path, &t);
  // Built in last so that they win over whatever the files say.
  t[".css"] = "text/css; charset=utf-8";
  t[".gif"] = "image/gif";
  t[".htm"] = "text/html; charset=utf-8";
  t[".html"] = "text/html; charset=utf-8";
  t[".jpg"] = "image/jpeg";
  t[".js"] = "application/x-javascript";
  t[".pdf"] = "application/pdf";
  t[".png"] = "image/png";
  t[".svg"] = "image/svg+xml";
  t[".xml"] = "text/xml; charset=utf-8";
  return table;
}

std::optional<std::string> MimeTable::Lookup(std::string_view extension) const {
  auto it = types_.find(std::string(extension));
  if (it != types_.end()) return it->second;
  std::string lower(extension);
  // Folds ASCII letters only, whatever the locale. The exact try comes first because the files may
  // list ".C" and ".c" with different types.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  it = types_.find(lower);
  if (it != types_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> TypeByExtension(std::string_view extension) {
  // Initialization of a local static is thread-safe, so concurrent first callers share one table.
  static const MimeTable table = MimeTable::FromFiles(MimeTypeFiles());
  return table.Lookup(extension);
}

}  // namespace web
