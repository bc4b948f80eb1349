/*
 * Turns log records into JSON reports and posts them from a background thread. LogWrite pushes
 * into a bounded queue; the thread pops one record at a time, has the current process-wide factory
 * build a report from it, and submits that through the cloud client. Writer and thread share one
 * State, so either may outlive the other.
 */
#include "logger/cloud_log_writer.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>
#include <utility>

namespace logger {
namespace {

std::mutex factory_mu;
std::shared_ptr<ClientErrorFactoryInterface>& FactorySlot() {
  // Never deleted, so a detached thread still posting during process exit finds it intact. The
  // initial factory has no identifier reader and leaves GUID empty.
  static auto* slot = new std::shared_ptr<ClientErrorFactoryInterface>(std::make_shared<ClientErrorFactoryStruct>());
  return *slot;
}

}  // namespace

std::string ClientError::ToJson() const {
  // The ordered type keeps insertion order, so the assignments below fix the member order.
  nlohmann::ordered_json j;
  j["GUID"] = GUID;
  j["error_message"] = Message;
  j["error_source"] = Source;
  // Log messages may carry bytes that are not UTF-8 (device data, paths);
  // they are replaced rather than failing the report.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ClientErrorFactoryStruct::ClientErrorFactoryStruct(InstallationIdReader read_installation_id)
    : read_installation_id_(std::move(read_installation_id)) {}

ClientError ClientErrorFactoryStruct::createClientError(std::string_view message, std::string_view source) {
  ClientError report;
  report.Message = std::string(message);
  report.Source = std::string(source);
  if (read_installation_id_) {
    auto id = read_installation_id_();
    if (id.ok()) report.GUID = std::move(id.value);
  }
  return report;
}

std::shared_ptr<ClientErrorFactoryInterface> ClientErrorFactory() {
  std::lock_guard lock(factory_mu);
  // Returns a counted copy: a factory replaced meanwhile stays alive until its user is done.
  return FactorySlot();
}

void SetClientErrorFactory(std::shared_ptr<ClientErrorFactoryInterface> factory) {
  // Ignoring null keeps the slot filled, which lets Post use the factory without a check.
  if (factory == nullptr) return;
  std::lock_guard lock(factory_mu);
  FactorySlot() = std::move(factory);
}

struct CloudLogWriter::State {
  explicit State(std::shared_ptr<ICloudClient> c)
      : client(std::move(c)), queue(kQueueCapacity, RecordQueue::WhenFull::kDrop) {}

  void Run() {
    while (auto record = queue.PopOne()) {
      Post(*record);
      // Marked after the post, successful or not, so that Flush also waits for the record in hand.
      queue.Done(1);
    }
  }

  void Post(const Record& record) {
    base::Error error;
    if (client == nullptr) {
      error = base::Error("no cloud client to post the client error to");
    } else {
      // Fetched for each record, so a new factory applies from the next one.
      ClientError report = ClientErrorFactory()->createClientError(record.message, record.Source());
      error = client->SubmitRequest("POST", client->ClientErrorUrl(), report.ToJson());
    }
    // Debug records never reach these writers, so this cannot loop.
    if (error.failed()) Debug("{}", error.message());
  }

  std::shared_ptr<ICloudClient> client;
  RecordQueue queue;
};

CloudLogWriter::CloudLogWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Closes the queue without waiting for it to empty; call Flush first when the posts must be
// finished.
CloudLogWriter::~CloudLogWriter() { Close(); }

void CloudLogWriter::LogWrite(const std::shared_ptr<const Record>& record) { state_->queue.Push(record); }

void CloudLogWriter::Close() { state_->queue.Close(); }

bool CloudLogWriter::Flush(std::chrono::milliseconds timeout) { return state_->queue.WaitHandled(timeout); }

std::uint64_t CloudLogWriter::dropped() const { return state_->queue.dropped(); }

std::shared_ptr<CloudLogWriter> NewCloudLogWriter(std::shared_ptr<ICloudClient> client) {
  auto state = std::make_shared<CloudLogWriter::State>(std::move(client));
  // The task owns the state, so it may finish its posts after the writer is
  // gone; it never blocks the process from ending.
  std::thread([state] { state->Run(); }).detach();
  // Uses `new` because the private constructor, open to this friend, is out of reach for
  // make_shared.
  return std::shared_ptr<CloudLogWriter>(new CloudLogWriter(state));
}

}  // namespace logger
