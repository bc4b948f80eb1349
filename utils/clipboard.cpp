/*
 * Hands text to an external clipboard tool on its standard input. SetClipboardText cuts the text
 * at its first zero byte, lets ChooseClipboardCommand pick a program from the environment and from
 * what is installed, then runs it; a failure of either step comes back under the same prefix. The
 * environment, the program search and the runner are functions passed to the constructor, which
 * puts real ones in place of those left empty.
 */
#include "utils/clipboard.h"

#include <cstdlib>
#include <cstring>

#include "utils/process.h"
#include "utils/services.h"

namespace utils {
namespace {

// A variable set to an empty text counts as not set.
bool IsSet(const EnvironmentLookup& env, const char* name) {
  const char* value = env(name);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

base::Result<ClipboardCommand> ChooseClipboardCommand(const EnvironmentLookup& env, const ProgramLookup& find) {
  const bool wayland = IsSet(env, "WAYLAND_DISPLAY");
  const bool x11 = IsSet(env, "DISPLAY");
  if (!wayland && !x11) {
    return base::Error("no display to hold the clipboard (neither WAYLAND_DISPLAY nor DISPLAY is set)");
  }
  // A missing wl-copy does not end the search: with DISPLAY also set, the X11 tools are tried
  // next. With WAYLAND_DISPLAY alone, an installed xclip is not considered and the result is the
  // "no clipboard tool found" error.
  if (wayland) {
    std::string program = find("wl-copy");
    if (!program.empty()) return ClipboardCommand{program, {"--type", "text/plain;charset=utf-8"}};
  }
  if (x11) {
    std::string program = find("xclip");
    if (!program.empty()) return ClipboardCommand{program, {"-selection", "clipboard", "-in"}};
    program = find("xsel");
    if (!program.empty()) return ClipboardCommand{program, {"--clipboard", "--input"}};
  }
  return base::Error("no clipboard tool found (wl-copy, xclip or xsel)");
}

LinuxClipboardModel::LinuxClipboardModel(EnvironmentLookup env, ProgramLookup find, InputRunner run)
    : env_(std::move(env)), find_(std::move(find)), run_(std::move(run)) {
  if (!env_) env_ = [](const char* name) -> const char* { return std::getenv(name); };
  if (!find_) find_ = [](const std::string& name) {
    auto found = LookPath(name);
    return found.ok() ? found.value : std::string();
  };
  if (!run_) run_ = [](const std::string& program, const std::vector<std::string>& args, const std::string& input) {
    SpawnOptions options;
    options.stdin_text = input;
    auto started = StartProcess(program, args, options);
    if (!started.ok()) return started.error;
    return started.value->Wait();
  };
}

base::Error LinuxClipboardModel::SetClipboardText(std::string_view text) {
  // The text goes over as a zero-terminated string: a zero byte ends it.
  const std::size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  auto command = ChooseClipboardCommand(env_, find_);
  if (!command.ok()) return command.error.Wrap("AddTextToPasteboard failed");
  // The runner takes a std::string, so the view is copied after the cut; an empty text still runs
  // the tool, with empty input.
  base::Error ran = run_(command.value.program, command.value.args, std::string(text));
  if (ran.failed()) return ran.Wrap("AddTextToPasteboard failed");
  return {};
}

extern "C" int AddTextToPasteboard(const char* text) {
  LinuxClipboardModel clipboard;
  return clipboard.SetClipboardText(text != nullptr ? std::string_view(text) : std::string_view()).ok() ? 1 : 0;
}

}  // namespace utils
