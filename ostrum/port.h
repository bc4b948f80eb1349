// Ports: files opened by Lisp programs, and the primitives that open, read,
// write and close them, list directories and format text.
//
// A port lives in collected memory and holds one file descriptor of the
// operating system. It has no buffer of its own: every write goes straight
// to the file. Reads, writes and the close of one port take turns (a mutex
// owns no resources on Linux, so the port still needs no destructor): tasks
// that share a port get whole writes in no defined order, and a close in one
// task can never let another task's write reach a file that reused the
// descriptor.
// Reading goes through the port's own tokenizer (tokenizer.h), which keeps
// its place between `read` calls.
//
// An open port that the program drops without closing is closed when the
// collector finds it unreachable, so forgotten ports do not use up the
// process's descriptors.
#ifndef ZEL_OSTRUM_PORT_H_
#define ZEL_OSTRUM_PORT_H_

#include <atomic>
#include <mutex>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrum/data.h"
#include "ostrum/tokenizer.h"

namespace ostrum {

class Port : public InputFile {
 public:
  // A port with no file (closed from the start); printing and tests.
  explicit Port(std::string_view name) : name_(Text::Make(name)) {}

  // Opens the file for reading. Only regular files are accepted: a
  // directory, a pipe or a device is refused with an error instead of
  // blocking the task or reading nothing.
  static base::Result<Port*> OpenForReading(std::string_view path);
  // Opens the file for writing: created with 0666 (less the umask) when
  // missing, truncated unless appending. Only regular files are accepted.
  static base::Result<Port*> OpenForWriting(std::string_view path, bool append);

  // The file name as it was opened.
  std::string_view Name() const { return name_->view(); }

  // Writes all of the bytes, or fails with the system's error.
  base::Error Write(std::string_view bytes);
  // Closes the file; a port closed twice stays closed, silently.
  void Close();

  // InputFile.
  base::Result<std::size_t> ReadSome(char* buffer, std::size_t size) override;
  bool IsOpen() const override { return fd_.load(std::memory_order_acquire) >= 0; }
  std::string_view DisplayName() const override { return Name(); }

 private:
  Port(std::string_view name, int fd) : name_(Text::Make(name)), fd_(fd) {}
  static base::Result<Port*> Adopt(std::string_view path, int fd);

  const Text* name_;
  std::atomic<int> fd_{-1};
  std::mutex use_;  // held while the descriptor is used or closed
};

// Writes the text to standard output (the stdio stream, flushed so that
// output of several tasks and of the interpreter log keeps its order).
base::Error WriteToStandardOutput(std::string_view text);

// ---- list-directory ----------------------------------------------------------

// The lexically cleaned path: repeated separators, "." elements and
// "name/.." pairs removed, no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

// The paths that match a pattern of shell wildcards ("*", "?", "[...]" sets
// with ranges and "^" negation, "\" escapes) element by element, in
// ascending byte order of the names within each directory. Names beginning
// with "." match like any other. Missing or unreadable directories give no
// matches; a malformed pattern fails once a name is tested against it.
base::Result<std::vector<std::string>> GlobPaths(std::string_view pattern);

// Whether one name matches one pattern element; fails when the element is
// malformed.
base::Result<bool> MatchPatternElement(std::string_view pattern, std::string_view name);

// ---- The primitive bodies of the ports family ----------------------------------

base::Result<Data*> OpenInputFileImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> OpenOutputFileImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> ClosePortImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> WriteBytesImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> WriteStringImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> NewlineImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> WriteImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> ReadImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> EofObjectImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> ListDirectoryImpl(Data* args, SymbolTableFrame* env);
base::Result<Data*> FormatImpl(Data* args, SymbolTableFrame* env);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_PORT_H_
