// The cost of answering a small static file: the file's own part (from disk
// or from a copy in memory), and a whole request over a kept-alive loopback
// connection through the HTTP front.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "web/server.h"
#include "web/static_files.h"
#include "web/test_support.h"

namespace web {
namespace {

// A 612-byte page in a folder of its own, removed at exit.
class Page {
 public:
  Page() {
    dir_ = std::filesystem::temp_directory_path() / ("web-front-benchmark-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "index.html").string();
    std::ofstream(path_) << "<!DOCTYPE html>\n<html>\n<body>\n<p>" << std::string(612 - 45, 'x') << "</p></html>\n";
  }
  ~Page() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }
  std::string folder() const { return dir_.string(); }

  // Copies are taken of files left alone for two seconds.
  void WaitUntilSettled() {
    struct stat st;
    ::stat(path_.c_str(), &st);
    for (;;) {
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      if (now.tv_sec - st.st_ctim.tv_sec > 2) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

Page& ThePage() {
  static Page page;
  return page;
}

Request PageRequest() {
  Request r;
  r.method = "GET";
  r.request_uri = "/index.html";
  r.url.path = "/index.html";
  return r;
}

// Open, status, read and close, as every request did before copies.
void BM_StaticFileFromDisk(benchmark::State& state) {
  const std::string& path = ThePage().path();
  Request r = PageRequest();
  for (auto _ : state) {
    testing::RecordingWriter w;
    ServeFile(w, r, path);
    benchmark::DoNotOptimize(w.body.data());
  }
}
BENCHMARK(BM_StaticFileFromDisk);

// The status read afresh, then the copy.
void BM_StaticFileFromCopy(benchmark::State& state) {
  const std::string& path = ThePage().path();
  Request r = PageRequest();
  StaticFileCache cache(std::chrono::seconds(0));
  for (auto _ : state) {
    testing::RecordingWriter w;
    struct stat st;
    ::stat(path.c_str(), &st);
    if (!cache.ServeUnchanged(w, r, path, st)) {
      cache.ServeAndKeep(w, r, path, ::open(path.c_str(), O_RDONLY | O_CLOEXEC), st);
    }
    benchmark::DoNotOptimize(w.body.data());
  }
}
BENCHMARK(BM_StaticFileFromCopy);

// One GET of the page and its whole answer, on a kept-alive connection
// through the HTTP front (client and server on this machine's loopback).
void BM_KeepAliveStaticRequest(benchmark::State& state) {
  Page& page = ThePage();
  page.WaitUntilSettled();
  Server server;
  auto config = std::make_shared<ServerConfig>(*server.Config);
  config->StaticDir = page.folder();
  server.Config = config;
  testing::RunningServer running(server);
  testing::Client client(running.port());
  const std::string request = testing::Get("/index.html");
  for (auto _ : state) {
    client.Send(request);
    auto answer = client.ReadResponse();
    if (answer.result_int() != 200 || answer.body().size() != 612) {
      state.SkipWithError(("the page was not served: " + std::to_string(answer.result_int()) + " " + answer.body()).c_str());
      break;
    }
  }
}
BENCHMARK(BM_KeepAliveStaticRequest)->UseRealTime();

}  // namespace
}  // namespace web
