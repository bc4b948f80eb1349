// Header tables of requests and answers: names to lists of values.
//
// Names are kept in their canonical form (each word capitalised, words
// separated by "-", so "content-type" becomes "Content-Type") and compared
// without regard to case. The table keeps names in the order they were
// first added; values keep their order.
#ifndef ZEL_WEB_HEADER_H_
#define ZEL_WEB_HEADER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// Whether the byte may appear in a header name (an HTTP token character).
bool IsTokenByte(unsigned char c);

// "content-type" -> "Content-Type". A name holding a blank or a byte that
// may not appear in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  struct Entry {
    std::string name;
    std::vector<std::string> values;
  };

  // The first value of the name, or the empty text.
  std::string Get(std::string_view name) const;
  // Every value of the name (empty when absent).
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string value);
  // Adds the value after the name's earlier ones.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  Entry* Find(std::string_view name);
  const Entry* Find(std::string_view name) const;

  std::vector<Entry> entries_;
};

}  // namespace web

#endif  // ZEL_WEB_HEADER_H_
