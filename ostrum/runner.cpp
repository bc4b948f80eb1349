#include "ostrum/runner.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <exception>

#include "ostrum/interpreter.h"
#include "ostrum/panic.h"
#include "ostrum/printer.h"
#include "ostrum/reader.h"
#include "ostrum/repl.h"

namespace ostrum {
namespace {

constexpr std::string_view kUsage = "usage: ostrum [-e TEXT | FILE]\n";

// A failure that unwound out of the evaluation (a panic) ends the run as an
// error.
int ReportPanic(const std::exception_ptr& failure) {
  std::string message = "Don't Panic! " + PanicDescription(failure) + "\n";
  std::fwrite(message.data(), 1, message.size(), stderr);
  return 1;
}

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
  if (argc == 1) {
    // Returns only after a failure caught at the loop's recovery point;
    // end of input and (quit) end the process with status 0.
    Repl();
    status = 1;
  } else if (argc == 3 && std::string_view(argv[1]) == "-e") {
    try {
      status = Report(ParseAndEvalAll(argv[2]));
    } catch (...) {
      status = ReportPanic(std::current_exception());
    }
  } else if (argc == 2 && argv[1][0] != '-') {
    try {
      status = Report(ProcessFile(argv[1]));
    } catch (...) {
      status = ReportPanic(std::current_exception());
    }
  } else {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    status = 2;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace ostrum
