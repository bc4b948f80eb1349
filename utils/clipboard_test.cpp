/*
 * Checks which clipboard tool is chosen and what it is handed, with no desktop needed and no
 * program started. The environment, the program search and the runner are replaced by lambdas that
 * answer from each test's own data, so the results do not depend on the machine. FakeClipboard is
 * held to the same cut at a zero byte as the real class.
 */
#include "utils/clipboard.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "utils/fakes.h"

namespace utils {
namespace {

TEST(Clipboard, ToolChosenForTheDisplay) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> installed;
    std::string program;
    std::vector<std::string> args;
    std::string error;
  };
  // Several rows list more tools than the display can use, so they check the order of preference
  // and not just presence: under X11 alone an installed wl-copy is passed over, and xclip wins
  // over xsel.
  const std::vector<Row> rows = {
      {"wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, {"wl-copy", "xclip"}, "/usr/bin/wl-copy",
       {"--type", "text/plain;charset=utf-8"}, ""},
      {"x11 xclip", {{"DISPLAY", ":0"}}, {"wl-copy", "xclip", "xsel"}, "/usr/bin/xclip",
       {"-selection", "clipboard", "-in"}, ""},
      {"x11 xsel", {{"DISPLAY", ":0"}}, {"xsel"}, "/usr/bin/xsel", {"--clipboard", "--input"}, ""},
      {"wayland without wl-copy, X fallback", {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":1"}}, {"xclip"},
       "/usr/bin/xclip", {"-selection", "clipboard", "-in"}, ""},
      {"no display", {}, {"wl-copy", "xclip"}, "", {},
       "no display to hold the clipboard (neither WAYLAND_DISPLAY nor DISPLAY is set)"},
      {"empty display", {{"DISPLAY", ""}}, {"xclip"}, "", {},
       "no display to hold the clipboard (neither WAYLAND_DISPLAY nor DISPLAY is set)"},
      {"no tool", {{"DISPLAY", ":0"}}, {}, "", {}, "no clipboard tool found (wl-copy, xclip or xsel)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto env = [&](const char* name) -> const char* {
      auto it = row.env.find(name);
      // The pointer stays valid because the row outlives the call; a name not in the map gives
      // null, as getenv does.
      return it == row.env.end() ? nullptr : it->second.c_str();
    };
    auto find = [&](const std::string& name) {
      for (const auto& i : row.installed) {
        if (i == name) return "/usr/bin/" + name;
      }
      return std::string();
    };
    auto chosen = ChooseClipboardCommand(env, find);
    // A row with an empty error text expects success; otherwise only the message is compared.
    if (row.error.empty()) {
      ASSERT_TRUE(chosen.ok()) << chosen.error.message();
      EXPECT_EQ(chosen.value.program, row.program);
      EXPECT_EQ(chosen.value.args, row.args);
    } else {
      EXPECT_EQ(chosen.error.message(), row.error);
    }
  }
}

TEST(Clipboard, TextGoesToTheToolUpToAZeroByte) {
  std::vector<std::string> inputs;
  std::string program;
  base::Error answer;
  LinuxClipboardModel clipboard([](const char* name) -> const char* { return std::string(name) == "DISPLAY" ? ":0" : nullptr; },
                                [](const std::string& name) { return "/usr/bin/" + name; },
                                [&](const std::string& p, const std::vector<std::string>&, const std::string& input) {
                                  program = p;
                                  inputs.push_back(input);
                                  return answer;
                                });
  ASSERT_TRUE(clipboard.SetClipboardText("h\xC3\xA9llo").ok());
  ASSERT_TRUE(clipboard.SetClipboardText("").ok());
  // The explicit length of 12 (6 + 1 + 5) keeps the zero byte inside the view; built from the
  // literal alone, the view would end at "before" and the cut would go untested.
  ASSERT_TRUE(clipboard.SetClipboardText(std::string_view("before\0after", 12)).ok());
  EXPECT_EQ(program, "/usr/bin/xclip");
  EXPECT_EQ(inputs, (std::vector<std::string>{"h\xC3\xA9llo", "", "before"}));
  // The runner lambda holds answer by reference, so this assignment changes what the next call
  // returns.
  answer = base::Error("exit status 1");
  EXPECT_EQ(clipboard.SetClipboardText("x").message(), "AddTextToPasteboard failed: exit status 1");
}

TEST(Clipboard, NoDisplayIsAClearError) {
  // Only the environment is replaced. The choice fails before the default search or runner is
  // reached.
  LinuxClipboardModel clipboard([](const char*) -> const char* { return nullptr; });
  EXPECT_EQ(clipboard.SetClipboardText("x").message(),
            "AddTextToPasteboard failed: no display to hold the clipboard (neither WAYLAND_DISPLAY nor DISPLAY is set)");
}

TEST(Clipboard, FakeKeepsTheTexts) {
  FakeClipboard fake;
  ASSERT_TRUE(fake.SetClipboardText(std::string_view("a\0b", 3)).ok());
  fake.SetError(base::Error("AddTextToPasteboard failed"));
  EXPECT_EQ(fake.SetClipboardText("c").message(), "AddTextToPasteboard failed");
  // The refused "c" is not among the kept texts, and "a\0b" was kept as "a".
  EXPECT_EQ(fake.texts(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace utils
