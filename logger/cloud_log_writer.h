// Forwarding of error records to the cloud service as client-error reports.
//
// The cloud client itself lives in the cloud package; this package only
// names what it needs of it (ICloudClient), so the logger does not depend on
// the network stack.
#ifndef ZEL_LOGGER_CLOUD_LOG_WRITER_H_
#define ZEL_LOGGER_CLOUD_LOG_WRITER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logger/logger.h"
#include "logger/record_queue.h"

namespace logger {

// A client-error report. JSON members, in this order: "GUID",
// "error_message", "error_source". It carries nothing else: the record's
// message and source and the installation identifier.
struct ClientError {
  std::string GUID;
  std::string Message;
  std::string Source;

  std::string ToJson() const;
};

// What the cloud writers need of the cloud client.
class ICloudClient {
 public:
  virtual ~ICloudClient() = default;
  // The client-error endpoint of the current cloud environment.
  virtual std::string ClientErrorUrl() = 0;
  // A client request (authorised as the installation) with a JSON body and
  // no reply record.
  virtual base::Error SubmitRequest(std::string_view method, std::string_view url,
                                    std::string_view json_body) = 0;
};

class ClientErrorFactoryInterface {
 public:
  virtual ~ClientErrorFactoryInterface() = default;
  virtual ClientError createClientError(std::string_view message, std::string_view source) = 0;
};

// Reads the installation identifier (the key-value store's application
// UUID).
using InstallationIdReader = std::function<base::Result<std::string>()>;

// Makes reports with the installation identifier read at each call. When
// the identifier cannot be read the report still carries the message and
// source, with an empty identifier, so the failure is not lost.
class ClientErrorFactoryStruct : public ClientErrorFactoryInterface {
 public:
  explicit ClientErrorFactoryStruct(InstallationIdReader read_installation_id = nullptr);
  ClientError createClientError(std::string_view message, std::string_view source) override;

 private:
  InstallationIdReader read_installation_id_;
};

// The process-wide report maker; installed by Initialize (setup.h).
std::shared_ptr<ClientErrorFactoryInterface> ClientErrorFactory();
void SetClientErrorFactory(std::shared_ptr<ClientErrorFactoryInterface> factory);

// A queue of up to 32 records served by a task of its own that posts each
// record as a report. Logging never waits on the network: when the queue is
// full the record is dropped and counted. A failed post is logged at debug
// level and not retried.
class CloudLogWriter : public Writer {
 public:
  static constexpr std::size_t kQueueCapacity = 32;

  ~CloudLogWriter() override;
  void LogWrite(const std::shared_ptr<const Record>& record) override;
  // Takes no more records; the task ends once the queued ones are posted.
  void Close() override;
  bool Flush(std::chrono::milliseconds timeout) override;

  // Records dropped because the queue was full.
  std::uint64_t dropped() const;

 private:
  friend std::shared_ptr<CloudLogWriter> NewCloudLogWriter(std::shared_ptr<ICloudClient> client);
  struct State;
  explicit CloudLogWriter(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Creates the queue, starts its task and returns the writer.
std::shared_ptr<CloudLogWriter> NewCloudLogWriter(std::shared_ptr<ICloudClient> client);

}  // namespace logger

#endif  // ZEL_LOGGER_CLOUD_LOG_WRITER_H_
