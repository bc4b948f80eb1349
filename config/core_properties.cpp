/*
 * Picks the server's address, publishes it in a JSON file in the data folder, and detects an
 * instance that is already running. Detection combines a replaceable platform probe, an exclusive
 * lock on a file in the data folder, and an HTTP request to the published address. It has to come
 * before storeWebServerAddress, which overwrites the address the request needs and removes
 * temporary files that belong to the lock's owner. The replaceable probe and the table of held
 * locks each have their own mutex; the probe timeout is atomic.
 */
#include "config/core_properties.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "utils/services.h"

namespace config {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

// "host:port" split at the last colon; the host loses IPv6 brackets.
bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  // The last colon is used because an IPv6 host has colons of its own: "[::1]:80" gives "::1" and
  // "80". Without a colon the outputs stay untouched; the port text is not checked here.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = std::string(address.substr(colon + 1));
  return true;
}

std::mutex g_probe_mutex;
// Empty means that the platform's probe is asked.
SingleInstanceProbe g_single_instance_probe;
std::atomic<long long> g_probe_timeout_ms{2000};

bool OnlyInstance(bool development) {
  SingleInstanceProbe probe;
  {
    // The probe is copied under the lock and called after its release, so a slow probe does not
    // block SetSingleInstanceProbe and one that calls it does not deadlock.
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    probe = g_single_instance_probe;
  }
  if (probe) return probe(development);
  // Without a platform probe this process counts as the only one, leaving the decision to the lock
  // and the HTTP request.
  return utils::SingleInstance == nullptr || utils::SingleInstance->IsSingleInstance(development);
}

// The instance locks this process holds, by data folder; each descriptor
// stays open (and the lock with it) until the process ends.
std::mutex g_instance_lock_mutex;
// The map is deliberately not freed, so no destructor at exit can take it away from a thread still
// using it. Callers hold g_instance_lock_mutex.
std::map<std::string, int>& InstanceLocks() {
  static auto* locks = new std::map<std::string, int>();
  return *locks;
}

// A killed process can leave the temporary file of a core properties write
// behind ("<file>.XXXXXX", see storeWebServerAddress); the instance that now
// owns the folder removes them.
void RemoveLeftTemporaryFiles(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const std::string prefix = target.filename().string() + ".";
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // mkstemp fills in exactly six characters, so "coreProps.json.aB3xYz" matches while
    // "coreProps.json" and "coreProps.json.bak" are kept.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code ignored;
    // is_regular_file follows links, hence the separate test that leaves symbolic links alone. A
    // failed removal does not stop the write that follows.
    if (entry.is_regular_file(ignored) && !entry.is_symlink(ignored)) fs::remove(entry.path(), ignored);
  }
}

}  // namespace

bool HoldInstanceLock(const std::string& data_path) {
  std::lock_guard<std::mutex> guard(g_instance_lock_mutex);
  // A second open in this process would get its own file description, and flock would then
  // conflict with the lock already held, making the process look like its own duplicate. The key
  // is the path as given, so callers must keep to one spelling.
  if (InstanceLocks().count(data_path) != 0) return true;
  const std::string path = JoinPath({data_path, std::string(kInstanceLockFile)});
  // O_CLOEXEC keeps the descriptor out of programs started later, which could otherwise hold the
  // lock after this process has ended. O_NOFOLLOW refuses a lock file that is a symbolic link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A folder where no lock file can be made leaves the question to the
  // other probes.
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may change errno. Only EWOULDBLOCK proves another holder; any
    // other failure, such as a file system without locks, counts as no duplicate.
    const int error = errno;
    ::close(fd);
    return error != EWOULDBLOCK;
  }
  // The lock belongs to the open descriptor, not to the file's existence, so a lock file left by a
  // dead process does not block the next start.
  InstanceLocks().emplace(data_path, fd);
  return true;
}

base::Result<std::string> ChooseServerAddress(const std::string& env_address) {
  std::string address = env_address;
  if (address.empty()) {
    try {
      asio::io_context ioc;
      // Port 0 makes the system choose a free port. The acceptor closes at the end of this block,
      // so the server can bind the port afterwards.
      tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    } catch (const std::exception& e) {
      return base::Error::Format("could not open a listener on 127.0.0.1 to pick a port: {}",
                                 e.what());
    }
  }
  ReplaceAll(address, "localhost", "127.0.0.1");
  // A bare port: the core properties file names it on 127.0.0.1, and the
  // server must listen where the file sends the client.
  if (address.find(':') == std::string::npos) address = "127.0.0.1:" + address;
  return address;
}

// Without the variable each call picks a port anew, so two calls may differ; keep the first
// result.
base::Result<std::string> webServerAddress() {
  return ChooseServerAddress(ProcessGetenv("WEB_SERVER_ADDRESS"));
}

bool IsLoopbackAddress(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) return true;
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

std::string CorePropertiesContent(std::string_view server_address) {
  auto colon = server_address.rfind(':');
  std::string_view port =
      colon == std::string_view::npos ? server_address : server_address.substr(colon + 1);
  nlohmann::json record = {{"address", "127.0.0.1:" + std::string(port)}};
  return record.dump();
}

std::string corePropsFilePath(const ConfigI& configs) {
  return JoinPath({configs.DataPath(), configs.CorePropertiesFile()});
}

// Call it only while holding the instance lock. Until the final rename, a failure leaves the
// earlier file as it was and removes the temporary one.
base::Error storeWebServerAddress(const ConfigI& configs) {
  const std::string path = corePropsFilePath(configs);
  RemoveLeftTemporaryFiles(path);
  const std::string content = CorePropertiesContent(configs.ServerAddress());
  // The temporary file sits in the same folder because rename replaces atomically only within one
  // file system. mkstemp writes the chosen name back into this string.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return base::Error::Format("open {}: {}", path, std::strerror(errno));
  auto fail = [&](const char* what) {
    // The message is built before close and unlink, which could change errno.
    base::Error error = base::Error::Format("{} {}: {}", what, path, std::strerror(errno));
    ::close(fd);
    ::unlink(temp.c_str());
    return error;
  };
  // mkstemp creates the file for its owner alone; fchmod opens it to other readers and, unlike a
  // creation mode, is not narrowed by the umask.
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  std::size_t written = 0;
  while (written < content.size()) {
    // write may accept fewer bytes than asked, so the loop continues from what was taken; an
    // interrupted call is repeated.
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty file.
  if (::fsync(fd) != 0) return fail("sync");
  // `fail` is not used from here on: it would close the descriptor a second time, and that number
  // may by then belong to another thread.
  if (::close(fd) != 0) {
    base::Error error = base::Error::Format("close {}: {}", path, std::strerror(errno));
    ::unlink(temp.c_str());
    return error;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    base::Error error = base::Error::Format("rename {}: {}", path, std::strerror(errno));
    ::unlink(temp.c_str());
    return error;
  }
  return {};
}

base::Result<std::string> ReadCorePropertiesAddress(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::Format("open {}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Error::Format("read {}: failed", path);
  // Without exceptions, bad input gives a discarded value. An empty file ends up here too, since
  // empty text is not JSON.
  nlohmann::json record = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded()) return base::Error::Format("{}: not valid JSON", path);
  if (record.is_null()) return std::string();
  if (!record.is_object()) return base::Error::Format("{}: not a JSON object", path);
  auto it = record.find("address");
  if (it == record.end()) return std::string();
  if (!it->is_string()) return base::Error::Format("{}: address is not a text", path);
  return it->get<std::string>();
}

base::Result<int> HttpRequestStatus(std::string_view address, std::string_view method,
                                    std::string_view target, std::string_view content_type,
                                    std::chrono::milliseconds timeout) {
  std::string host, port_text;
  if (!SplitHostPort(address, &host, &port_text)) {
    return base::Error::Format("address {}: missing port", address);
  }
  if (host.empty()) return base::Error::Format("address {}: no host", address);
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  // The file only ever names this machine; anything else is not ours to
  // contact.
  if (ec || !ip.is_loopback()) {
    return base::Error::Format("address {}: not a loopback address", address);
  }
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    // stoul stops at the first non-digit, so "80x" is caught by comparing the length used. Empty
    // text makes it throw, and "-1" wraps to a huge number that the range test rejects.
    port = std::stoul(port_text, &used, 10);
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return base::Error::Format("address {}: invalid port", address);
  }
  // Method names are case-sensitive: "GET" is known, "get" is not.
  http::verb verb = http::string_to_verb(beast::string_view(method.data(), method.size()));
  if (verb == http::verb::unknown) return base::Error::Format("unknown method {}", method);

  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::string_body> request{verb, std::string(target), 11};
  request.set(http::field::host, std::string(address));
  request.set(http::field::user_agent, "zel3core");
  if (!content_type.empty()) request.set(http::field::content_type, std::string(content_type));
  // Sets the length header to match the body, so a POST with an empty body announces length 0.
  request.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;

  boost::system::error_code failure;
  int status = 0;
  // One deadline covers connecting, sending and reading the header together: with 2000 ms, a
  // connect that takes 500 leaves 1500. It applies to asynchronous operations only, which is why
  // this blocking function uses them.
  stream.expires_after(timeout);
  stream.async_connect(tcp::endpoint(ip, static_cast<unsigned short>(port)),
                       [&](boost::system::error_code connect_ec) {
    if (connect_ec) {
      failure = connect_ec;
      return;
    }
    http::async_write(stream, request, [&](boost::system::error_code write_ec, std::size_t) {
      if (write_ec) {
        failure = write_ec;
        return;
      }
      http::async_read_header(stream, buffer, parser,
                              [&](boost::system::error_code read_ec, std::size_t) {
        if (read_ec) {
          failure = read_ec;
          return;
        }
        status = parser.get().result_int();
      });
    });
  });
  // Runs the whole chain on the calling thread and returns once no handler is pending, so the
  // locals captured by reference stay alive long enough.
  ioc.run();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  // Only transport failures are errors; a 404 or 500 is returned as a status.
  if (failure) {
    return base::Error::Format("{} http://{}{}: {}", method, address, target, failure.message());
  }
  return status;
}

void SetSingleInstanceProbe(SingleInstanceProbe probe) {
  std::lock_guard<std::mutex> lock(g_probe_mutex);
  g_single_instance_probe = std::move(probe);
}

bool isInstanceAlreadyRunning(const ConfigI& configs, bool shouldStartClientIfDuplicate,
                              std::chrono::milliseconds timeout) {
  // The lock is not attempted when the platform probe already reports another instance. Otherwise
  // it is taken here and kept, which reserves the folder for this process.
  bool running = !OnlyInstance(configs.IsDevelopmentEnv()) || !HoldInstanceLock(configs.DataPath());
  auto address = ReadCorePropertiesAddress(corePropsFilePath(configs));
  if (!address.ok()) return running;
  // The request can turn the answer to true but not back to false: an instance that holds the lock
  // but does not answer yet still counts.
  if (HttpRequestStatus(address.value, "GET", "/user", "", timeout).ok()) running = true;
  if (running && shouldStartClientIfDuplicate) {
    (void)HttpRequestStatus(address.value, "POST", "/startClient", "text/html", timeout);
  }
  return running;
}

void SetProbeTimeout(std::chrono::milliseconds timeout) {
  g_probe_timeout_ms.store(timeout.count());
}

// Needs an installed configuration, since Configs() aborts without one.
bool IsDuplicateInstance(bool shouldStartClientIfDuplicate) {
  return isInstanceAlreadyRunning(Configs(), shouldStartClientIfDuplicate,
                                  std::chrono::milliseconds(g_probe_timeout_ms.load()));
}

}  // namespace config
