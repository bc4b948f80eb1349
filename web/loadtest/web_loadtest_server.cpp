// A server for load tests with wrk:
//   web_loadtest_server framework PORT   the web framework with one trivial route
//   web_loadtest_server trivial PORT     the least an HTTP/1.1 server on the same
//                                        library can do, for comparison
// Both serve GET /hello with "hello world", one thread per connection.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/gc.h"
#include "web/server.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

void ServeTrivialConnection(asio::ip::tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::beast::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "trivial");
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = "hello world";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
}

int RunTrivial(unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  for (;;) {
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket);
    std::thread(ServeTrivialConnection, std::move(socket)).detach();
  }
}

int RunFramework(unsigned short port) {
  base::gc::Initialize();
  web::Get("/hello", [] { return std::string("hello world"); });
  web::Run("127.0.0.1:" + std::to_string(port));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s framework|trivial PORT\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  if (mode == "framework") return RunFramework(port);
  if (mode == "trivial") return RunTrivial(port);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
