#include "frontend/communication/websocket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <utility>

#include "frontend/communication/json_text.h"
#include "frontend/communication/origin.h"
#include "logger/logger.h"
#include "utils/panic.h"
#include "web/hijack.h"

namespace frontend::communication {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

// ---- The client set ---------------------------------------------------------

void WebsocketServer::addClient(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Clients[connection.get()] = Entry{connection, WebsocketClientInfo{true}};
  }
  logger::Debug("websockets.addClient: {}\r\n", connection->Name());
}

bool WebsocketServer::contains(const Connection& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Clients.contains(&connection);
}

bool WebsocketServer::isClientConnected(const Connection& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = Clients.find(&connection);
  return it != Clients.end() && it->second.info.IsConnected;
}

void WebsocketServer::pingClient(const Connection& connection) {
  static const auto* const heartbeat = new std::shared_ptr<const std::string>(
      std::make_shared<const std::string>(buildMessage("hb", Data(nullptr))));
  std::shared_ptr<Connection> target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = Clients.find(&connection);
    if (it == Clients.end()) return;
    target = it->second.connection;
  }
  target->Send(*heartbeat, MessageKind::kHeartbeat);
}

void WebsocketServer::removeClient(const Connection& connection) {
  std::shared_ptr<Connection> removed;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = Clients.find(&connection);
  if (it == Clients.end()) return;
  removed = std::move(it->second.connection);
  Clients.erase(it);
}

void WebsocketServer::markFailed(const Connection& connection, MessageKind kind, std::string_view error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = Clients.find(&connection);
    if (it == Clients.end()) return;
    it->second.info.IsConnected = false;
  }
  logger::Debug("Error during {}: {} for client: {}\r\n",
                kind == MessageKind::kHeartbeat ? "websocket.pingClient" : "websocket.sendMessage", error,
                connection.Name());
}

void WebsocketServer::sendMessage(std::string_view event, const Data& data) {
  utils::CallWithPanicProtection(
      [&] {
        std::vector<std::shared_ptr<Connection>> targets;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (Clients.empty()) return;
          targets.reserve(Clients.size());
          for (const auto& [key, entry] : Clients) targets.push_back(entry.connection);
        }
        std::string text = buildMessage(event, data);
        if (text.empty()) return;
        auto message = std::make_shared<const std::string>(std::move(text));
        for (const std::shared_ptr<Connection>& target : targets) target->Send(message, MessageKind::kEvent);
      },
      "websocket.sendMessage", false);
}

std::size_t WebsocketServer::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Clients.size();
}

void WebsocketServer::CloseAll() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, entry] : Clients) all.push_back(entry.connection);
  }
  for (const auto& c : all) c->Close();
}

std::shared_ptr<WebsocketServer> MakeWebsocketServer() { return std::make_shared<WebsocketServer>(); }

WebsocketServer& Server() {
  // Never destroyed: connection tasks may outlive static destruction.
  static const auto* const server = new std::shared_ptr<WebsocketServer>(MakeWebsocketServer());
  return **server;
}

std::string buildMessage(std::string_view event, const Data& data) {
  std::string out = "{\"event\":";
  AppendJsonString(event, &out);
  out += ",\"data\":";
  base::Error error = AppendJson(data, &out);
  if (error.failed()) {
    logger::Error("{}\r\n", error.message());
    return std::string();
  }
  out += '}';
  return out;
}

base::Error WebsocketSendMessage(std::string_view event, const Data& data) {
  Server().sendMessage(event, data);
  return {};
}

namespace {
std::mutex options_mutex;
Options& OptionsSlot() {
  static Options options;
  return options;
}
}  // namespace

void SetOptions(const Options& options) {
  std::lock_guard<std::mutex> lock(options_mutex);
  OptionsSlot() = options;
}

Options CurrentOptions() {
  std::lock_guard<std::mutex> lock(options_mutex);
  return OptionsSlot();
}

// ---- One WebSocket connection -----------------------------------------------

// Everything of a connection runs on its own io_context, driven by the task
// that serves the connection; other tasks only post to it. Handlers capture
// the raw pointer: they run only inside Accept, Run or Refuse, while the
// serving task holds the connection.
class WebsocketConnection final : public Connection {
 public:
  WebsocketConnection(std::unique_ptr<web::HijackedConnection> taken, std::string origin, std::string remote,
                      Options options, WebsocketServer& set)
      : ws_(web::AdoptSocket(io_, *taken)),
        heartbeat_timer_(io_),
        write_timer_(io_),
        origin_(std::move(origin)),
        name_("ws(" + remote + ")"),
        options_(options),
        set_(set) {}

  const std::string& origin() const { return origin_; }
  const Options& options() const { return options_; }
  WebsocketServer& set() { return set_; }

  std::string Name() const override { return name_; }

  void Send(std::shared_ptr<const std::string> message, MessageKind kind) override {
    net::post(io_, [this, message = std::move(message), kind]() mutable { Enqueue(std::move(message), kind); });
  }

  void Close() override {
    net::post(io_, [this] { End(); });
  }

  // Completes the opening handshake; false when it failed (the stream has
  // answered the client itself where it could).
  bool Accept(const http::request<http::empty_body>& request, std::string server, std::string date) {
    // The upgrade answer carries the framework's "Server" and "Date", as
    // every other answer of the service does, not the library's own.
    ws_.set_option(websocket::stream_base::decorator(
        [server = std::move(server), date = std::move(date)](websocket::response_type& response) {
          if (!server.empty()) response.set(http::field::server, server);
          if (!date.empty()) response.set(http::field::date, date);
        }));
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = options_.handshake_timeout;
    timeout.idle_timeout = options_.idle_timeout;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.read_message_max(options_.max_incoming_message);
    bool accepted = false;
    ws_.async_accept(request, [this, &accepted](beast::error_code ec) {
      if (ec) {
        logger::Debug("websocket handshake with {} failed: {}\r\n", name_, ec.message());
        End();
        return;
      }
      accepted = true;
      open_ = true;
    });
    io_.run();
    io_.restart();
    return accepted;
  }

  // Closes a client that may not stay: a close frame, then the socket.
  void Refuse() {
    ws_.async_close(websocket::close_reason(websocket::close_code::policy_error),
                    [this](beast::error_code) { End(); });
    io_.run();
  }

  // Serves the connection until it ends. `tick` runs at once and then every
  // heartbeat period; it returns false to end the connection.
  void Run(std::function<bool()> tick) {
    tick_ = std::move(tick);
    ws_.text(true);
    ReadNext();
    // What was sent during the handshake goes out first.
    if (!writing_) WriteNext();
    net::post(io_, [this] { Tick(); });
    io_.run();
  }

 private:
  struct Pending {
    std::shared_ptr<const std::string> message;
    MessageKind kind;
  };

  // Client frames are read only so that pings and close frames are
  // answered and a vanished peer is noticed; their content is dropped.
  void ReadNext() {
    ws_.async_read(read_buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        End();
        return;
      }
      read_buffer_.clear();
      ReadNext();
    });
  }

  void Tick() {
    if (ended_) return;
    if (!tick_()) {
      End();
      return;
    }
    heartbeat_timer_.expires_after(options_.heartbeat_period);
    heartbeat_timer_.async_wait([this](beast::error_code ec) {
      if (!ec) Tick();
    });
  }

  void Enqueue(std::shared_ptr<const std::string> message, MessageKind kind) {
    if (ended_) return;
    if (queue_.size() >= options_.max_queued_messages) {
      Fail(kind, "too many messages waiting for the client");
      return;
    }
    queue_.push_back(Pending{std::move(message), kind});
    // Until the handshake is complete messages only wait.
    if (open_ && !writing_) WriteNext();
  }

  void WriteNext() {
    if (ended_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    const std::uint64_t sequence = ++write_sequence_;
    const MessageKind kind = queue_.front().kind;
    write_timer_.expires_after(options_.write_deadline);
    write_timer_.async_wait([this, sequence, kind](beast::error_code ec) {
      if (ec || sequence != write_sequence_ || !writing_) return;
      Fail(kind, "write deadline exceeded");
    });
    ws_.async_write(net::buffer(*queue_.front().message), [this, sequence, kind](beast::error_code ec, std::size_t) {
      if (ended_) return;
      write_timer_.cancel();
      if (ec) {
        Fail(kind, ec.message());
        return;
      }
      if (sequence != write_sequence_) return;
      queue_.pop_front();
      WriteNext();
    });
  }

  void Fail(MessageKind kind, std::string_view error) {
    if (ended_) return;
    set_.markFailed(*this, kind, error);
    End();
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    writing_ = false;
    queue_.clear();
    heartbeat_timer_.cancel();
    write_timer_.cancel();
    beast::error_code ignored;
    ws_.next_layer().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    // The stream's own timers (keep-alive pings) would keep the loop alive;
    // whatever is still pending is dropped with the loop.
    io_.stop();
  }

  net::io_context io_;
  websocket::stream<net::ip::tcp::socket> ws_;
  net::steady_timer heartbeat_timer_;
  net::steady_timer write_timer_;
  beast::flat_buffer read_buffer_;
  std::deque<Pending> queue_;
  bool writing_ = false;
  bool open_ = false;  // the handshake is complete
  bool ended_ = false;
  std::uint64_t write_sequence_ = 0;
  std::function<bool()> tick_;

  const std::string origin_;
  const std::string name_;
  const Options options_;
  WebsocketServer& set_;
};

void WebsocketAddClient(const std::shared_ptr<WebsocketConnection>& connection) {
  if (!IsFileOrigin(connection->origin())) {
    connection->Refuse();
    return;
  }
  WebsocketServer& set = connection->set();
  // The handler added it before the handshake answer; adding again keeps it.
  if (!set.contains(*connection)) set.addClient(connection);
  connection->Run([&set, c = connection.get()] {
    if (!set.isClientConnected(*c)) return false;
    set.pingClient(*c);
    return true;
  });
  set.removeClient(*connection);
}

namespace {

void Answer(web::ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  w.Write(body);
}

class WebsocketHandler : public web::HttpHandler {
 public:
  void ServeHTTP(web::ResponseWriter& w, web::Request& r) override {
    http::request<http::empty_body> request = web::ToBeastRequest(r);
    if (!websocket::is_upgrade(request)) {
      Answer(w, 400, "Bad Request");
      return;
    }
    const std::string origin = r.header.Get("Origin");
    if (!OriginScheme(origin)) {
      logger::Debug("websocket: refused {} without a usable origin ({})\r\n", r.remote_addr, origin);
      Answer(w, 403, "Forbidden");
      return;
    }
    auto* hijacker = dynamic_cast<web::Hijacker*>(&w);
    if (hijacker == nullptr) {
      Answer(w, 501, "Not Implemented");  // the FastCGI and SCGI fronts cannot hand a connection over
      return;
    }
    std::string server = w.Header().Get("Server");
    std::string date = w.Header().Get("Date");
    base::Result<std::unique_ptr<web::HijackedConnection>> taken = hijacker->Hijack();
    if (!taken.ok()) {
      logger::Warn("websocket: could not take over the connection of {}: {}\r\n", r.remote_addr,
                   taken.error.message());
      Answer(w, 503, "Service Unavailable");
      return;
    }
    auto connection = std::make_shared<WebsocketConnection>(std::move(taken.value), origin, r.remote_addr,
                                                            CurrentOptions(), Server());
    // A client joins the set before its handshake answer is written, so an
    // event raised once the client has the answer cannot pass it by; its
    // connection holds what it is sent until the handshake is complete.
    const bool welcome = IsFileOrigin(origin);
    if (welcome) connection->set().addClient(connection);
    if (!connection->Accept(request, std::move(server), std::move(date))) {
      if (welcome) connection->set().removeClient(*connection);
      return;
    }
    WebsocketAddClient(connection);
  }
};

}  // namespace

std::shared_ptr<web::HttpHandler> NewWebsocketHandler() { return std::make_shared<WebsocketHandler>(); }

}  // namespace frontend::communication
