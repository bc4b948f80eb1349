// An in-memory InputFile for reader tests: hands out its text a few bytes at
// a time, can be closed, and can be told to fail.
#ifndef ZEL_OSTRUM_TESTING_INPUT_FILE_H_
#define ZEL_OSTRUM_TESTING_INPUT_FILE_H_

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "ostrum/tokenizer.h"

namespace ostrum::testing {

class MemoryInputFile : public InputFile {
 public:
  // chunk: the most bytes one ReadSome hands out.
  explicit MemoryInputFile(std::string text, std::size_t chunk = 4096, std::string name = "memory.lisp")
      : text_(std::move(text)), chunk_(chunk), name_(std::move(name)) {}

  base::Result<std::size_t> ReadSome(char* buffer, std::size_t size) override {
    ++reads_;
    if (!open_) return base::Error("read on a closed file");
    if (fail_at_ != std::string::npos && position_ >= fail_at_) return base::Error("input/output error");
    std::size_t n = std::min({size, chunk_, text_.size() - position_});
    if (fail_at_ != std::string::npos) n = std::min(n, fail_at_ - position_);
    std::memcpy(buffer, text_.data() + position_, n);
    position_ += n;
    return n;
  }
  bool IsOpen() const override { return open_; }
  std::string_view DisplayName() const override { return name_; }

  void Close() { open_ = false; }
  // Every read from this byte offset on fails.
  void FailFrom(std::size_t offset) { fail_at_ = offset; }
  std::size_t position() const { return position_; }
  int reads() const { return reads_; }

 private:
  std::string text_;
  std::size_t chunk_;
  std::string name_;
  std::size_t position_ = 0;
  std::size_t fail_at_ = std::string::npos;
  bool open_ = true;
  int reads_ = 0;
};

}  // namespace ostrum::testing

#endif  // ZEL_OSTRUM_TESTING_INPUT_FILE_H_
