#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "logger/logger.h"
#include "logger/writers.h"

namespace logger {
namespace {

class NullWriter : public Writer {
 public:
  void LogWrite(const std::shared_ptr<const Record>&) override {}
  void Close() override {}
  bool Flush(std::chrono::milliseconds) override { return true; }
};

// A call below every filter's level: the common debug call with debug
// logging off.
void BM_DisabledLevel(benchmark::State& state) {
  CloseAllFilters();
  AddFilter("stdout", Level::kError, std::make_shared<NullWriter>());
  int i = 0;
  for (auto _ : state) Debug("device {} sent report {}", 7, ++i);
  CloseAllFilters();
}
BENCHMARK(BM_DisabledLevel);

// Formatting, the record and the dispatch, with a writer that does nothing.
void BM_EnabledRecordDispatch(benchmark::State& state) {
  CloseAllFilters();
  AddFilter("null", Level::kDebug, std::make_shared<NullWriter>());
  int i = 0;
  for (auto _ : state) Error("device {} sent report {}", 7, ++i);
  CloseAllFilters();
}
BENCHMARK(BM_EnabledRecordDispatch)->Threads(1)->Threads(4);

// Records into a file writer, including the wait for its task when the
// queue fills: the sustained rate.
void BM_FileWriterSustained(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("zel-bench-" + std::to_string(::getpid()) + ".txt")).string();
  if (state.thread_index() == 0) {
    CloseAllFilters();
    AddFilter("errorFile", Level::kError, std::make_shared<FileWriter>(path));
  }
  int i = 0;
  for (auto _ : state) Error("device {} sent report {}", 7, ++i);
  if (state.thread_index() == 0) {
    Flush(std::chrono::seconds(10));
    CloseAllFilters();
    std::filesystem::remove(path);
  }
}
BENCHMARK(BM_FileWriterSustained)->Threads(1)->Threads(4);

}  // namespace
}  // namespace logger
