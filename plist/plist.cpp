/*
 * Reads property-list text into typed targets and writes such targets back as text. Reading is a
 * recursive descent over string views: a scan finds the next tag, the tag is checked against the
 * kind of the target, and the unread remainder is passed back together with an error. Records and
 * lists recurse for their members, and members under unknown keys are skipped. Writing walks the
 * same targets and appends indented lines to one string.
 */
#include "plist/plist.h"

#include <charconv>

namespace plist {

// The return type is a reference, so the default needs an object that outlives the call, hence the
// static.
const std::string& Target::GetString() const {
  static const std::string empty;
  return empty;
}

namespace {

// One step of tag scanning: the text before the next tag, the tag itself
// ("<" to ">" inclusive) and what follows it. Without a complete tag the
// whole text is skipped text.
struct Scan {
  bool found = false;
  std::string_view skipped;
  std::string_view tag;
  std::string_view rest;
};

Scan next(std::string_view text) {
  Scan s;
  std::size_t open = text.find('<');
  if (open == std::string_view::npos) {
    s.skipped = text;
    return s;
  }
  // The search starts at the opening bracket, so a ">" in the text before it is not mistaken for
  // the tag's end: "a>b<key>" gives the skipped text "a>b" and the tag "<key>". The parts are
  // views into the caller's text, which must outlive them.
  std::size_t close = text.find('>', open);
  if (close == std::string_view::npos) {
    s.skipped = text;
    return s;
  }
  s.found = true;
  s.skipped = text.substr(0, open);
  s.tag = text.substr(open, close - open + 1);
  s.rest = text.substr(close + 1);
  return s;
}

base::Error Fail(std::string_view format_head, std::string_view detail) {
  return base::Error(std::string(format_head) + std::string(detail));
}

// A decimal integer with an optional sign and nothing else.
bool ParseInteger(std::string_view text, std::int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    // Checking the digits here also refuses a second sign, as in "+-5", and blanks around the
    // number.
    if (c < '0' || c > '9') return false;
  }
  // Parsed with the sign so that the most negative value fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  // from_chars does not accept a leading plus, which is why the sign was taken off and only a
  // minus put back. A value beyond 64 bits comes back as an error in ec.
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out);
  return ec == std::errc() && end == signed_text.data() + signed_text.size();
}

// On success, rest starts right after the value that was read. Callers pass a failure up at once
// and do not read on from its rest.
struct Read {
  std::string_view rest;
  base::Error error;
};

Read unmarshalValue(std::string_view text, Target& destination);
Read skipValue(std::string_view text);

// The opening tag has already been consumed, and rest begins just behind it.
Read unmarshalTagged(std::string_view tag, std::string_view rest, Target& destination) {
  if (destination.kind() == Kind::kReference) {
    // The referenced value is created before the tag is checked, so it exists even when the read
    // then fails. A reference to a reference is resolved by the recursion.
    auto referenced = destination.Referenced(true);
    return unmarshalTagged(tag, rest, *referenced);
  }
  if (tag == "<dict>") {
    if (destination.kind() != Kind::kRecord) {
      return {rest, Fail("cannot unmarshal <dict> into non-struct ", destination.TypeName())};
    }
    std::vector<FieldTarget> fields = destination.Fields();
    while (true) {
      Scan s = next(rest);
      if (!s.found) return {rest, base::Error("eof inside <dict>")};
      rest = s.rest;
      if (s.tag == "</dict>") return {rest, {}};
      if (s.tag != "<key>") return {rest, Fail("unexpected tag ", std::string(s.tag) + " inside <dict>")};
      Scan k = next(rest);
      if (!k.found) return {rest, base::Error("eof inside <dict>")};
      if (k.tag != "</key>") return {rest, Fail("unexpected tag ", std::string(k.tag) + " inside <dict>")};
      std::string_view key = k.skipped;
      rest = k.rest;
      Target* field = nullptr;
      for (FieldTarget& f : fields) {
        // A field answers to its name as well as to its own key, and the first match in
        // declaration order wins. If a key occurs twice, the later value overwrites a scalar,
        // while list elements are appended to the earlier ones.
        if (f.name == key || (!f.key.empty() && f.key == key)) {
          field = f.target.get();
          break;
        }
      }
      if (field != nullptr) {
        Read r = unmarshalValue(rest, *field);
        if (r.error.failed()) return r;
        rest = r.rest;
      } else {
        Read r = skipValue(rest);
        if (r.error.failed()) return r;
        rest = r.rest;
      }
    }
  }
  if (tag == "<array>") {
    if (destination.kind() != Kind::kList) {
      return {rest, Fail("cannot unmarshal <array> into non-slice ", destination.TypeName())};
    }
    while (true) {
      Scan s = next(rest);
      if (!s.found) return {rest, base::Error("eof inside <array>")};
      if (s.tag == "</array>") return {s.rest, {}};
      // The scan above only peeked, so rest still starts before the element's tag and
      // unmarshalValue reads it again. The element's target refers into the vector, and a later
      // append may move the storage; each element is therefore finished before the next is added.
      auto element = destination.AppendDefault();
      Read r = unmarshalValue(rest, *element);
      if (r.error.failed()) return r;
      rest = r.rest;
    }
  }
  if (tag == "<string>") {
    if (destination.kind() != Kind::kString) {
      return {rest, Fail("cannot unmarshal <string> into non-string ", destination.TypeName())};
    }
    Scan s = next(rest);
    if (!s.found) return {rest, base::Error("eof inside <string>")};
    if (s.tag != "</string>") return {s.rest, Fail("expected </string> but got ", s.tag)};
    // The text up to the closing tag is taken as it stands, including blanks and line breaks.
    destination.SetString(std::string(s.skipped));
    return {s.rest, {}};
  }
  if (tag == "<integer>") {
    if (destination.kind() != Kind::kInteger) {
      return {rest, Fail("cannot unmarshal <integer> into non-int ", destination.TypeName())};
    }
    Scan s = next(rest);
    if (!s.found) return {rest, base::Error("eof inside <integer>")};
    if (s.tag != "</integer>") return {s.rest, Fail("expected </integer> but got ", s.tag)};
    std::int64_t value = 0;
    if (!ParseInteger(s.skipped, value)) return {s.rest, Fail("non-integer in <integer> tag: ", s.skipped)};
    destination.SetInteger(value);
    return {s.rest, {}};
  }
  if (tag == "<true/>" || tag == "<false/>") {
    if (destination.kind() != Kind::kBool) {
      return {rest, Fail("cannot unmarshal <true/> or <false/> into non-bool ", destination.TypeName())};
    }
    destination.SetBool(tag == "<true/>");
    return {rest, {}};
  }
  return {rest, Fail("unexpected tag ", tag)};
}

Read unmarshalValue(std::string_view text, Target& destination) {
  // Text before the tag, such as the indentation between elements, is dropped.
  Scan s = next(text);
  if (!s.found) return {text, base::Error("unexpected end of data")};
  return unmarshalTagged(s.tag, s.rest, destination);
}

// Consumes exactly one value: one self-closing element, or an element with
// its content.
Read skipValue(std::string_view text) {
  // Counts the elements still open. For "<dict><key>a</key><true/></dict>" the depth goes 1, 2, 1,
  // stays 1 at the self-closing tag, and returns to 0 at the end, where the value is complete.
  int depth = 0;
  while (true) {
    Scan s = next(text);
    if (!s.found) return {text, base::Error("unexpected eof")};
    text = s.rest;
    std::string_view tag = s.tag;
    if (tag.size() >= 2 && tag[1] == '/') {
      // A closing tag at depth 0 belongs to the enclosing element, so there was no value to skip.
      if (depth == 0) return {text, base::Error("unexpected closing tag")};
      --depth;
      if (depth == 0) return {text, {}};
    } else if (tag.size() >= 3 && tag[tag.size() - 2] == '/') {
      if (depth == 0) return {text, {}};
    } else {
      ++depth;
    }
  }
}

}  // namespace

base::Error Unmarshal(std::string_view text, Target& destination) {
  Scan s = next(text);
  // Only the start of the tag is compared, which lets attributes such as the version through. It
  // must be the first tag in the text: an XML declaration in front of it is refused.
  if (!s.found || s.tag.substr(0, 6) != "<plist") return base::Error("not a plist");
  Read r = unmarshalValue(s.rest, destination);
  if (r.error.failed()) return r.error;
  Scan end = next(r.rest);
  if (!end.found || end.tag != "</plist>") return base::Error("junk on end of plist");
  return {};
}

namespace {

void appendLineWithIndent(std::string& out, int level, std::string_view line) {
  out.append(static_cast<std::size_t>(level), '\t');
  out += line;
  out += '\n';
}

void appendKey(std::string& out, int level, std::string_view key) {
  appendLineWithIndent(out, level, "<key>" + std::string(key) + "</key>");
}

// The key is null for the outermost value and for list elements. It is passed down rather than
// written by the caller, so that an absent reference leaves out its key along with its value.
void marshalValue(std::string& out, Target& value, const std::string* key, int level) {
  if (value.kind() == Kind::kReference) {
    // An absent reference has nothing to say, so its member is left out.
    auto referenced = value.Referenced(false);
    if (referenced) marshalValue(out, *referenced, key, level);
    return;
  }
  if (key != nullptr) appendKey(out, level, *key);
  switch (value.kind()) {
    case Kind::kRecord: {
      appendLineWithIndent(out, level, "<dict>");
      for (FieldTarget& field : value.Fields()) {
        // The field's own key takes precedence over its name, and reading accepts either, so
        // written text finds its way back to the same field.
        const std::string& field_key = field.key.empty() ? field.name : field.key;
        marshalValue(out, *field.target, &field_key, level + 1);
      }
      appendLineWithIndent(out, level, "</dict>");
      break;
    }
    case Kind::kBool:
      appendLineWithIndent(out, level, value.GetBool() ? "<true/>" : "<false/>");
      break;
    case Kind::kInteger:
      appendLineWithIndent(out, level, "<integer>" + std::to_string(value.GetInteger()) + "</integer>");
      break;
    case Kind::kList:
      appendLineWithIndent(out, level, "<array>");
      // An absent reference in a list writes nothing, so the written list can be shorter than the
      // one in memory.
      for (std::size_t i = 0; i < value.Size(); ++i) marshalValue(out, *value.Element(i), nullptr, level + 1);
      appendLineWithIndent(out, level, "</array>");
      break;
    case Kind::kString:
      appendLineWithIndent(out, level, "<string>" + value.GetString() + "</string>");
      break;
    // References have already returned above; the case is here so that the switch names every
    // kind.
    case Kind::kReference:
      break;
  }
}

}  // namespace

base::Result<std::string> Marshal(Target& value) {
  std::string out = "\n";
  appendLineWithIndent(out, 0, "<plist version=\"1.0\">");
  marshalValue(out, value, nullptr, 0);
  appendLineWithIndent(out, 0, "</plist>");
  return out;
}

}  // namespace plist
