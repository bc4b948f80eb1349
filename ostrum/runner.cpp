#include "ostrum/runner.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "ostrum/interpreter.h"
#include "ostrum/printer.h"
#include "ostrum/reader.h"

namespace ostrum {
namespace {

constexpr std::string_view kUsage = "usage: ostrum -e TEXT | ostrum FILE\n";

int Report(const base::Result<Data*>& result) {
  if (!result.ok()) {
    std::string message = result.error.message();
    std::fwrite(message.data(), 1, message.size(), stderr);
    if (message.empty() || message.back() != '\n') std::fputc('\n', stderr);
    return 1;
  }
  std::string printed = String(result.value);
  printed += '\n';
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  return 0;
}

}  // namespace

int RunMain(int argc, char** argv) {
  Initialize();
  int status;
  if (argc == 3 && std::string_view(argv[1]) == "-e") {
    status = Report(ParseAndEvalAll(argv[2]));
  } else if (argc == 2 && argv[1][0] != '-') {
    status = Report(ProcessFile(argv[1]));
  } else {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    status = 2;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace ostrum
