// The WebSocket channel on which the service pushes events to the
// front-end client.
//
// The channel goes one way: every message is the compact JSON object
// {"event": name, "data": data}, one per text frame, written to every
// connected client; each client also gets the heartbeat
// {"event":"hb","data":null} as soon as it is added and then once per
// heartbeat period (60 s). Only clients whose Origin has the scheme "file"
// are kept; a handshake without a usable Origin is refused with 403.
//
// A client never holds up the others or the sender of an event: messages
// are queued per connection and written by the connection's own task, each
// write with a deadline. A client whose write fails, misses its deadline,
// or that lets too many messages pile up, is marked, dropped from the set
// and its connection closed. The connection answers pings and close frames
// and closes when the peer goes away; the text a client sends is read and
// thrown away.
//
// Threads: each connection lives on the web server's task for that
// connection (registered with the collector); broadcasts run on the
// senders' tasks and only queue. One lock guards the client set.
#ifndef ZEL_FRONTEND_COMMUNICATION_WEBSOCKET_H_
#define ZEL_FRONTEND_COMMUNICATION_WEBSOCKET_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "frontend/communication/data.h"
#include "web/response_writer.h"

namespace frontend::communication {

enum class MessageKind { kHeartbeat, kEvent };

// A client connection as the client set sees it (compared by identity).
class Connection {
 public:
  virtual ~Connection() = default;
  // Queues one text frame and returns at once; may be called from any task.
  // A failure comes back later through WebsocketServer::markFailed.
  virtual void Send(std::shared_ptr<const std::string> message, MessageKind kind) = 0;
  // Ends the connection; may be called from any task.
  virtual void Close() = 0;
  // How log lines name the connection.
  virtual std::string Name() const = 0;
};

struct WebsocketClientInfo {
  // Whether the last write to the client succeeded, as far as is known.
  bool IsConnected = false;
};

// The client set.
class IWebsocketServer {
 public:
  virtual ~IWebsocketServer() = default;
  virtual void addClient(const std::shared_ptr<Connection>& connection) = 0;
  virtual bool isClientConnected(const Connection& connection) = 0;
  virtual void pingClient(const Connection& connection) = 0;
  virtual void removeClient(const Connection& connection) = 0;
  virtual void sendMessage(std::string_view event, const Data& data) = 0;
};

class WebsocketServer : public IWebsocketServer {
 public:
  void addClient(const std::shared_ptr<Connection>& connection) override;
  bool isClientConnected(const Connection& connection) override;
  // Queues the heartbeat for the client, if it is in the set.
  void pingClient(const Connection& connection) override;
  void removeClient(const Connection& connection) override;
  // Queues the message for every client (also those marked off, which
  // are on their way out). With no client, returns before encoding.
  void sendMessage(std::string_view event, const Data& data) override;

  // A write to the client failed: the client is marked off and the failure
  // logged at debug level.
  void markFailed(const Connection& connection, MessageKind kind, std::string_view error);

  std::size_t size();
  // Whether the connection is in the set.
  bool contains(const Connection& connection);
  // Closes every client's connection (their tasks then remove them).
  void CloseAll();

 private:
  struct Entry {
    std::shared_ptr<Connection> connection;
    WebsocketClientInfo info;
  };
  std::mutex mutex_;
  std::unordered_map<const Connection*, Entry> Clients;
};

// A new, empty client set.
std::shared_ptr<WebsocketServer> MakeWebsocketServer();

// The process-wide client set.
WebsocketServer& Server();

// The message text of an event; empty (and the failure logged at error
// level) when the data cannot be encoded.
std::string buildMessage(std::string_view event, const Data& data);

// Sends the event to every client of the process-wide set. The error is
// always empty: delivery failures stay inside the channel.
base::Error WebsocketSendMessage(std::string_view event, const Data& data);

// Timing and limits of the channel. Tests shorten them.
struct Options {
  std::chrono::milliseconds heartbeat_period{60000};
  // How long one frame may take to leave before the client is dropped.
  std::chrono::milliseconds write_deadline{10000};
  // How many frames may wait for one client before it is dropped.
  std::size_t max_queued_messages = 1024;
  // Limit on the opening handshake and on the closing one.
  std::chrono::milliseconds handshake_timeout{30000};
  // A client that sends nothing (not even the answer to a ping, which is
  // sent after half this time) for this long is taken to be gone.
  std::chrono::milliseconds idle_timeout{150000};
  // Largest frame a client may send (it is discarded anyway).
  std::size_t max_incoming_message = 64 * 1024;
};
void SetOptions(const Options& options);
Options CurrentOptions();

// An accepted WebSocket connection of the endpoint.
class WebsocketConnection;

// The connection function of the endpoint, run on the connection's own task
// after a successful handshake: a client whose origin scheme is not "file"
// is closed at once; any other is in the process-wide set (added when not
// yet there), gets the heartbeat at once and every period after, and is
// removed when its connection ends. Returns when the connection has ended.
void WebsocketAddClient(const std::shared_ptr<WebsocketConnection>& connection);

// The handler of the endpoint: checks the handshake (400 when it is not a
// WebSocket upgrade, 403 without a usable Origin), takes the connection
// over from the HTTP server, adds a "file" client to the set before the
// handshake answer is written (its connection holds what it is sent until
// the handshake is complete, so no event raised after the client has the
// answer passes it by), completes the handshake and runs
// WebsocketAddClient.
std::shared_ptr<web::HttpHandler> NewWebsocketHandler();

}  // namespace frontend::communication

#endif  // ZEL_FRONTEND_COMMUNICATION_WEBSOCKET_H_
