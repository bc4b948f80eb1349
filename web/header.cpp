/*
 * Keeps header fields in a vector that is searched from the front, comparing names without regard
 * to case. Reads, Set and Add all go through Find; a miss in Set or Add appends a new entry, so a
 * name has one entry at most. The name is canonicalised once, when its entry is created.
 */
#include "web/header.h"

#include <strings.h>

namespace web {

bool IsTokenByte(unsigned char c) {
  // Rejects control bytes, the blank, DEL and everything beyond ASCII.
  if (c <= ' ' || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes must match first: strncasecmp is bounded by a's length, and views need not end in a
  // null byte.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A dash starts a new word: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

// The pointer is good until an entry is added or erased, since either may move the entries.
Header::Entry* Header::Find(std::string_view name) {
  for (Entry& e : entries_) {
    if (EqualFold(e.name, name)) return &e;
  }
  return nullptr;
}

const Header::Entry* Header::Find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualFold(e.name, name)) return &e;
  }
  return nullptr;
}

std::string Header::Get(std::string_view name) const {
  const Entry* e = Find(name);
  if (e == nullptr || e->values.empty()) return std::string();
  return e->values.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  // Static, so the reference returned for an absent name stays valid.
  static const std::vector<std::string> kNone;
  const Entry* e = Find(name);
  return e == nullptr ? kNone : e->values;
}

bool Header::Has(std::string_view name) const { return Find(name) != nullptr; }

void Header::Set(std::string_view name, std::string value) {
  if (Entry* e = Find(name)) {
    // The entry keeps its place and its stored spelling.
    e->values.clear();
    e->values.push_back(std::move(value));
    return;
  }
  // Room for a usual answer's fields at once, rather than growing four times.
  if (entries_.capacity() == 0) entries_.reserve(8);
  entries_.push_back(Entry{CanonicalHeaderKey(name), {std::move(value)}});
}

void Header::Add(std::string_view name, std::string value) {
  if (Entry* e = Find(name)) {
    e->values.push_back(std::move(value));
    return;
  }
  // Room for a usual answer's fields at once, rather than growing four times.
  if (entries_.capacity() == 0) entries_.reserve(8);
  entries_.push_back(Entry{CanonicalHeaderKey(name), {std::move(value)}});
}

void Header::Del(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (EqualFold(it->name, name)) {
      entries_.erase(it);
      // Erasing invalidates the iterator, and no second entry can match.
      return;
    }
  }
}

}  // namespace web
