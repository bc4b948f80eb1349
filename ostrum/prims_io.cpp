// Ports, files and `format`. The four primitives that open, close or write
// raw bytes to files are restricted; the others write to a port or fall
// back on standard output.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ostrum/builtins.h"
#include "ostrum/error_report.h"
#include "ostrum/format.h"
#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/parser.h"
#include "ostrum/port.h"
#include "ostrum/printer.h"
#include "ostrum/registry.h"
#include "ostrum/prims_common.h"

namespace ostrum {
namespace {

using Result = base::Result<Data*>;

using prims::IsString;
bool IsPort(const Data* d) { return d != nullptr && d->type == PortType; }

// The error number is passed in rather than read from errno here, so that a caller can save it
// before a cleanup call such as close overwrites it.
base::Error SystemError(std::string_view operation, std::string_view path, int error_number) {
  return base::Error::Format("{} {}: {}", operation, path, std::strerror(error_number));
}

// Closes the descriptor of a port that the program dropped while open. The
// port is unreachable, so nothing can be reading or writing it, and it is
// in no tokenizer's table (the table would have kept it alive).
void ClosePortWhenCollected(void* object, void* /*data*/) {
  // Close swaps the descriptor for -1, so a port that the program closed itself is not closed a
  // second time here, when its number may already belong to another file.
  static_cast<Port*>(object)->Close();
}

// Tells whether the text can name a file: the system's interfaces end a
// name at its first NUL byte, which would open some other file.
bool UsablePath(std::string_view path) { return !path.empty() && path.find('\0') == std::string_view::npos; }

}  // namespace

// ---- Port ----------------------------------------------------------------------

base::Result<Port*> Port::Adopt(std::string_view path, int fd) {
  // Adopt takes ownership of fd: on failure it closes the descriptor, on success the port does so
  // later. The check looks at the open descriptor and not at the path, so the file tested is the
  // one that will be read or written.
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    int error_number = errno;
    ::close(fd);
    return SystemError("open", path, error_number);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return base::Error::Format("open {}: not a regular file", path);
  }
  // Opened without blocking so that a pipe could not stall the task before
  // the check; reads and writes of a regular file block as usual.
  int flags = ::fcntl(fd, F_GETFL);
  // The other status flags are written back unchanged, which keeps O_APPEND for a port opened to
  // append.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  Port* port = new (base::gc::Allocate(sizeof(Port))) Port(path, fd);
  GC_register_finalizer_no_order(port, ClosePortWhenCollected, nullptr, nullptr, nullptr);
  return port;
}

base::Result<Port*> Port::OpenForReading(std::string_view path) {
  if (!UsablePath(path)) return SystemError("open", path, path.empty() ? ENOENT : EINVAL);
  std::string name(path);
  int fd;
  do {
    // O_NOCTTY keeps a terminal named by the path from becoming the controlling terminal before
    // Adopt refuses it; O_CLOEXEC keeps the descriptor out of programs started with exec.
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", path, errno);
  return Adopt(path, fd);
}

base::Result<Port*> Port::OpenForWriting(std::string_view path, bool append) {
  if (!UsablePath(path)) return SystemError("open", path, path.empty() ? ENOENT : EINVAL);
  std::string name(path);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (append ? O_APPEND : 0);
  int fd;
  do {
    // 0666 is the mode asked for when the file is created; the process's umask takes bits away, so
    // a umask of 022 gives 0644.
    fd = ::open(name.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", path, errno);
  // Truncated only once it is known to be a regular file.
  base::Result<Port*> port = Adopt(path, fd);
  if (port.ok() && !append && ::ftruncate(fd, 0) != 0) {
    int error_number = errno;
    port.value->Close();
    return SystemError("open", path, error_number);
  }
  return port;
}

// The lock is held across the whole loop, so the texts of two writers do not mix and Close waits
// until the write has finished. The system may take fewer bytes than offered: if 4 of 10 are
// taken, remove_prefix leaves 6 for the next round. After an error, the part already taken stays
// in the file.
base::Error Port::Write(std::string_view bytes) {
  std::lock_guard lock(use_);
  int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return base::Error::Format("write {}: file already closed", Name());
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", Name(), errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void Port::Close() {
  std::lock_guard lock(use_);
  // After the exchange, Write and ReadSome find -1 and report the port as closed, instead of using
  // a number that the system may hand to the next file opened.
  int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
}

// Makes one successful read of at most size bytes, retrying when a signal interrupts it. For a
// nonzero size, 0 means the end of the file; a count below size does not.
base::Result<std::size_t> Port::ReadSome(char* buffer, std::size_t size) {
  std::lock_guard lock(use_);
  int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return base::Error::Format("read {}: file already closed", Name());
  for (;;) {
    ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return SystemError("read", Name(), errno);
  }
}

// Flushes on each call, even for empty text, so that a failed delivery is reported by the call
// that wrote the text and not by a later one. The stream's error mark is cleared after a failure,
// and errno is saved before that because library calls may change it.
base::Error WriteToStandardOutput(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    int error_number = errno;
    std::clearerr(stdout);
    return SystemError("write", "/dev/stdout", error_number);
  }
  if (std::fflush(stdout) != 0) {
    int error_number = errno;
    std::clearerr(stdout);
    return SystemError("write", "/dev/stdout", error_number);
  }
  return {};
}

// ---- Paths and patterns ------------------------------------------------------

std::string CleanPath(std::string_view path) {
  // Works on the text alone and never asks the file system, so a symbolic link in front of ".." is
  // not followed. "a//./b/" becomes "a/b", "a/../../b" becomes "../b" and "/../a" becomes "/a".
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t leading_parents = 0;  // ".." elements that stay at the front of a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." may cancel a named element but not an earlier "..": in "../.." the one element kept
      // is not more than leading_parents, also 1, so the second ".." is added.
      if (kept.size() > leading_parents) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
        ++leading_parents;
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

constexpr std::string_view kBadPattern = "syntax error in pattern";

// The backslash counts as special because an escaped name such as "a\*" has to go through matching
// to lose its backslash. A "]" outside a set is an ordinary character.
bool HasMeta(std::string_view text) { return text.find_first_of("*?[\\") != std::string_view::npos; }

// The code point at text[*i] and its length; a byte that starts no valid
// sequence is one character of its own (its value marked invalid).
struct CodePoint {
  std::int32_t code;
  std::size_t length;
  bool valid;
};

CodePoint DecodeAt(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t length = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return {0xFFFD, 1, false};
  // The low bits of the first byte start the value and each following byte adds six more: E2 82 AC
  // gives 2, then 0x82, then 0x20AC.
  std::int32_t code = length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    code = (code << 6) | (b & 0x3F);
  }
  // Refuses values spelled in more bytes than they need, such as E0 80 80, values above 0x10FFFF
  // and the surrogates. Two-byte sequences need no such test, because C0 and C1 were given length
  // 0 above.
  bool overlong = (length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF));
  if (overlong || (code >= 0xD800 && code <= 0xDFFF)) return {0xFFFD, 1, false};
  return {code, length, true};
}

// One character of a set ("\" escapes it); fails on a set that ends early,
// an unescaped "-" or "]" where a character belongs, or stray bytes.
base::Result<std::int32_t> SetCharacter(std::string_view pattern, std::size_t* i) {
  if (*i >= pattern.size() || pattern[*i] == '-' || pattern[*i] == ']') return base::Error(std::string(kBadPattern));
  if (pattern[*i] == '\\') {
    ++*i;
    if (*i >= pattern.size()) return base::Error(std::string(kBadPattern));
  }
  CodePoint c = DecodeAt(pattern, *i);
  if (!c.valid) return base::Error(std::string(kBadPattern));
  *i += c.length;
  return c.code;
}

// The set that starts at pattern[*i] == '[': whether it holds the code
// point; *i moves past its "]".
base::Result<bool> MatchSet(std::string_view pattern, std::size_t* i, std::int32_t code) {
  ++*i;
  bool negated = false;
  if (*i < pattern.size() && pattern[*i] == '^') {
    negated = true;
    ++*i;
  }
  bool matched = false;
  for (int ranges = 0;; ++ranges) {
    // A set needs a member before its closing bracket: in "[]" and "[^]" the "]" goes on to
    // SetCharacter, which fails.
    if (*i < pattern.size() && pattern[*i] == ']' && ranges > 0) {
      ++*i;
      break;
    }
    base::Result<std::int32_t> low = SetCharacter(pattern, i);
    if (!low.ok()) return low.error;
    // A single character is a range of one. The two ends are not compared with each other, so
    // "[z-a]" is well formed and its range holds nothing.
    std::int32_t high = low.value;
    if (*i < pattern.size() && pattern[*i] == '-') {
      ++*i;
      base::Result<std::int32_t> upper = SetCharacter(pattern, i);
      if (!upper.ok()) return upper.error;
      high = upper.value;
    }
    if (low.value <= code && code <= high) matched = true;
  }
  return matched != negated;
}

base::Error ValidatePattern(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size();) {
    switch (pattern[i]) {
      case '[': {
        // Just the syntax matters here: -1 lies below every code point and the answer is dropped,
        // while the call moves i past the set.
        base::Result<bool> set = MatchSet(pattern, &i, -1);
        if (!set.ok()) return set.error;
        break;
      }
      case '\\':
        if (i + 1 >= pattern.size()) return base::Error(std::string(kBadPattern));
        i += 2;
        break;
      default:
        ++i;
    }
  }
  return {};
}

// Matching of a pattern already known to be well formed. One "*" is
// remembered at a time: on a mismatch it takes one more character and the
// rest of the pattern is tried again, which suffices for patterns without
// separators.
bool MatchValidPattern(std::string_view pattern, std::string_view name) {
  // "*", "?" and sets give "/" no special treatment, so name should be a single path element. With
  // "*ab" and "aab", the star first takes nothing and "a" matches, then "b" meets "a"; the star
  // takes one character and "ab" matches the rest.
  std::size_t p = 0, s = 0;
  std::size_t star = std::string_view::npos, star_s = 0;
  while (s < name.size()) {
    if (p < pattern.size()) {
      char c = pattern[p];
      if (c == '*') {
        star = ++p;
        star_s = s;
        continue;
      }
      if (c == '?') {
        s += DecodeAt(name, s).length;
        ++p;
        continue;
      }
      if (c == '[') {
        std::size_t q = p;
        CodePoint ch = DecodeAt(name, s);
        // A stray byte is looked up as -1, which lies in no range: "[a-z]" refuses it and "[^a-z]"
        // accepts it.
        base::Result<bool> in_set = MatchSet(pattern, &q, ch.valid ? ch.code : -1);
        if (in_set.ok() && in_set.value) {
          s += ch.length;
          p = q;
          continue;
        }
      } else {
        std::size_t q = p;
        if (c == '\\') ++q;
        if (q < pattern.size() && pattern[q] == name[s]) {
          s += 1;
          p = q + 1;
          continue;
        }
      }
    }
    if (star == std::string_view::npos) return false;
    // The star grows by a whole character, so that a "?" or a set tried next does not start inside
    // a multibyte sequence.
    star_s += DecodeAt(name, star_s).length;
    s = star_s;
    p = star;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The names of a directory's entries in ascending byte order; nothing when
// it is missing, not a directory or unreadable.
std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  struct stat status;
  if (::stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return names;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (struct dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  // CleanPath tidies what the plain join leaves: "//x" for the root becomes "/x", and "./x" for
  // the current directory becomes "x".
  return CleanPath(joined);
}

base::Error GlobIn(const std::string& dir, std::string_view pattern, std::vector<std::string>* matches) {
  std::vector<std::string> names = DirectoryNames(dir);
  // Returns before the pattern is checked, so a malformed pattern gives no error for a directory
  // with nothing to list.
  if (names.empty()) return {};
  if (base::Error error = ValidatePattern(pattern); error.failed()) return error;
  for (const std::string& name : names) {
    if (MatchValidPattern(pattern, name)) matches->push_back(JoinPath(dir, name));
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

base::Result<bool> MatchPatternElement(std::string_view pattern, std::string_view name) {
  // The whole pattern is checked first, so a malformed one is an error even where the name already
  // differs before the bad part.
  if (base::Error error = ValidatePattern(pattern); error.failed()) return error;
  return MatchValidPattern(pattern, name);
}

base::Result<std::vector<std::string>> GlobPaths(std::string_view pattern) {
  std::vector<std::string> matches;
  if (pattern.find('\0') != std::string_view::npos) return matches;
  if (!HasMeta(pattern)) {
    // Without special characters the pattern is a plain path: it comes back as written, not passed
    // through CleanPath, and a missing file gives an empty result rather than an error.
    if (!pattern.empty() && Exists(std::string(pattern))) matches.emplace_back(pattern);
    return matches;
  }
  std::size_t slash = pattern.rfind('/');
  // The directory part without its trailing separator ("/" stays, none is ".").
  std::string_view dir_part = slash == std::string_view::npos ? std::string_view(".")
                              : slash == 0                    ? std::string_view("/")
                                                              : pattern.substr(0, slash);
  std::string dir(dir_part);
  std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (!HasMeta(dir)) {
    if (base::Error error = GlobIn(dir, file, &matches); error.failed()) return error;
    return matches;
  }
  if (dir == pattern) return base::Error(std::string(kBadPattern));
  base::Result<std::vector<std::string>> dirs = GlobPaths(dir);
  if (!dirs.ok()) return dirs.error;
  for (const std::string& d : dirs.value) {
    if (base::Error error = GlobIn(d, file, &matches); error.failed()) return error;
  }
  return matches;
}

// ---- The primitives ------------------------------------------------------------

Result OpenInputFileImpl(Data* args, SymbolTableFrame* env) {
  Data* name = Car(args);
  if (!IsString(name)) return Fail("open-input-port expects its argument to be a string", env);
  base::Result<Port*> port = Port::OpenForReading(TextOf(name));
  if (!port.ok()) return port.error;
  return MakePortCell(port.value);
}

Result OpenOutputFileImpl(Data* args, SymbolTableFrame* env) {
  Data* name = Car(args);
  if (!IsString(name)) return Fail("open-output-port expects its argument to be a string", env);
  bool append = NotNilP(Cdr(args)) && BooleanValue(Cadr(args));
  base::Result<Port*> port = Port::OpenForWriting(TextOf(name), append);
  if (!port.ok()) return port.error;
  return MakePortCell(port.value);
}

Result ClosePortImpl(Data* args, SymbolTableFrame* env) {
  Port* port = PortOf(Car(args));
  if (port == nullptr) return Fail("close-port expects its argument be a port", env);
  port->Close();
  // The tokenizer table keeps its ports reachable, so a closed port has to leave it before the
  // collector can reclaim the port.
  ForgetFileTokenizer(port);
  return NewEmptyList();
}

Result WriteBytesImpl(Data* args, SymbolTableFrame* env) {
  ByteArray* bytes = ByteArrayOf(Car(args));
  if (bytes == nullptr) return Fail("write expects its first argument to be a bytearray", env);
  Port* port = PortOf(Cadr(args));
  if (port == nullptr) return Fail("write expects its second argument be a port", env);
  std::string copy(bytes->bytes.begin(), bytes->bytes.end());
  if (base::Error error = port->Write(copy); error.failed()) return error;
  return NewEmptyList();
}

namespace {

// Writes to the port given as the optional argument, or to standard output.
Result WriteTo(Data* port_argument, bool given, std::string_view text) {
  // given may be true only for an argument that has passed IsPort, because the result of PortOf is
  // dereferenced at once.
  base::Error error = given ? PortOf(port_argument)->Write(text) : WriteToStandardOutput(text);
  if (error.failed()) return error;
  return NewEmptyList();
}

}  // namespace

Result WriteStringImpl(Data* args, SymbolTableFrame* env) {
  Data* text = Car(args);
  if (!IsString(text)) return Fail("write-string expects its first argument to be a string", env);
  // Looks at the argument list and not at the value, so a nil passed explicitly is refused as a
  // non-port and does not stand for standard output. newline and write decide the same way.
  bool given = NotNilP(Cdr(args));
  if (given && !IsPort(Cadr(args))) return Fail("write-string expects its second argument be a port", env);
  return WriteTo(Cadr(args), given, TextOf(text));
}

Result NewlineImpl(Data* args, SymbolTableFrame* env) {
  bool given = NotNilP(args);
  if (given && !IsPort(Car(args))) return Fail("newline expects its argument be a port", env);
  return WriteTo(Car(args), given, "\n");
}

Result WriteImpl(Data* args, SymbolTableFrame* env) {
  bool given = NotNilP(Cdr(args));
  if (given && !IsPort(Cadr(args))) return Fail("write expects its second argument be a port", env);
  return WriteTo(Cadr(args), given, String(Car(args)));
}

Result ReadImpl(Data* args, SymbolTableFrame* env) {
  Port* port = PortOf(Car(args));
  if (port == nullptr) return Fail("read expects its argument be a port", env);
  // The tokenizer would only see a failing file and report a stray character.
  if (!port->IsOpen()) return base::Error::Format("read {}: file already closed", port->Name());
  return ParseObjectFromFileInEnv(port, env);
}

Result EofObjectImpl(Data* args, SymbolTableFrame* /*env*/) {
  return BooleanCellFor(IsEqual(Car(args), EofObject));
}

Result ListDirectoryImpl(Data* args, SymbolTableFrame* /*env*/) {
  auto text_of = [](const Data* d) {
    // Anything but a string or a symbol counts as empty text here, not as an error.
    return d != nullptr && (d->type == StringType || d->type == SymbolType) ? TextOf(d) : std::string_view();
  };
  std::string_view dir = text_of(Car(args));
  std::string_view pattern = NotNilP(Cdr(args)) ? text_of(Cadr(args)) : std::string_view("*");
  std::string joined;
  if (dir.empty()) {
    if (!pattern.empty()) joined = CleanPath(pattern);
  } else {
    joined = CleanPath(fmt::format("{}/{}", dir, pattern));
  }
  base::Result<std::vector<std::string>> paths = GlobPaths(joined);
  if (!paths.ok()) return base::Error::Format("list-directory: {}: \"{}\"", paths.error.message(), pattern);
  if (paths.value.empty()) return NewEmptyList();
  CellVector cells;
  cells.reserve(paths.value.size());
  for (const std::string& path : paths.value) cells.push_back(MakeStringCell(path));
  return ArrayToList(cells);
}

Result FormatImpl(Data* args, SymbolTableFrame* env) {
  Data* destination = Car(args);
  if (TagOf(destination) != BooleanType && !IsPort(destination)) {
    return Fail(fmt::format("format expects its second argument be a boolean or port, but was {}", String(destination)),
                env);
  }
  Data* control = Cadr(args);
  if (!IsString(control)) return Fail("format expects its second argument be a string", env);
  // The whole text is built before any of it is written, so a formatting error leaves no partial
  // output.
  base::Result<std::string> text = FormatText(TextOf(control), Cddr(args));
  if (!text.ok()) return Fail(text.error.message(), env);
  if (IsPort(destination)) {
    if (base::Error error = PortOf(destination)->Write(text.value); error.failed()) return error;
    return NewEmptyList();
  }
  if (destination == LispFalse) return MakeStringCell(text.value);
  struct stat status;
  // Nothing is written when standard output is closed, and a failed write is ignored as well: this
  // branch returns the empty list either way, while the port branch passes its error on.
  if (::fstat(STDOUT_FILENO, &status) == 0) (void)WriteToStandardOutput(text.value);
  return NewEmptyList();
}

// The arities "1|2" and "0|1" belong with the functions that look in args for a missing optional
// argument, so a change to one calls for a change to the other.
void RegisterIOPrimitives() {
  MakeRestrictedPrimitiveFunction("open-input-file", "1", OpenInputFileImpl);
  MakeRestrictedPrimitiveFunction("open-output-file", "1|2", OpenOutputFileImpl);
  MakeRestrictedPrimitiveFunction("close-port", "1", ClosePortImpl);
  MakeRestrictedPrimitiveFunction("write-bytes", "2", WriteBytesImpl);
  MakePrimitiveFunction("write-string", "1|2", WriteStringImpl);
  MakePrimitiveFunction("newline", "0|1", NewlineImpl);
  MakePrimitiveFunction("write", "1|2", WriteImpl);
  MakePrimitiveFunction("read", "1", ReadImpl);
  MakePrimitiveFunction("eof-object?", "1", EofObjectImpl);
  // Any folder's names are beyond a sandbox, like the files the other
  // restricted primitives open.
  MakeRestrictedPrimitiveFunction("list-directory", "1|2", ListDirectoryImpl);
  MakePrimitiveFunction("format", ">=2", FormatImpl);
}

}  // namespace ostrum
