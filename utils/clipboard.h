// The clipboard service: UTF-8 plain text onto the desktop's clipboard.
//
// This platform has no clipboard interface of its own in the service's
// reach; the text goes through the desktop's clipboard tool: wl-copy under
// Wayland, else xclip or xsel under X11. Without a display there is no
// clipboard, and the error says so.
#ifndef ZEL_UTILS_CLIPBOARD_H_
#define ZEL_UTILS_CLIPBOARD_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace utils {

class IClipboard {
 public:
  virtual ~IClipboard() = default;
  // Puts the text, up to a zero byte if it holds one, on the clipboard.
  // Failure: "AddTextToPasteboard failed", followed by the reason.
  virtual base::Error SetClipboardText(std::string_view text) = 0;
};

// The clipboard tool chosen for an environment, as program and arguments.
struct ClipboardCommand {
  std::string program;
  std::vector<std::string> args;
};

// Looks an environment variable up (getenv unless a test says otherwise).
using EnvironmentLookup = std::function<const char*(const char* name)>;
// Finds a program in PATH; empty when missing.
using ProgramLookup = std::function<std::string(const std::string& name)>;
// Runs a program with text on its standard input and waits for it.
using InputRunner = std::function<base::Error(const std::string& program, const std::vector<std::string>& args,
                                              const std::string& input)>;

// Which tool serves the clipboard here, or why none does.
base::Result<ClipboardCommand> ChooseClipboardCommand(const EnvironmentLookup& env, const ProgramLookup& find);

class LinuxClipboardModel : public IClipboard {
 public:
  LinuxClipboardModel(EnvironmentLookup env = nullptr, ProgramLookup find = nullptr, InputRunner run = nullptr);
  base::Error SetClipboardText(std::string_view text) override;

 private:
  EnvironmentLookup env_;
  ProgramLookup find_;
  InputRunner run_;
};

// The C-callable form: 1 when the zero-terminated text is on the clipboard,
// 0 otherwise.
extern "C" int AddTextToPasteboard(const char* text);

}  // namespace utils

#endif  // ZEL_UTILS_CLIPBOARD_H_
