// A test double of the outgoing model: it builds every event exactly as the
// real model does and keeps it instead of sending it. Tests of code that
// pushes events install it with ScopedRecordingModel.
#ifndef ZEL_FRONTEND_OUTGOING_RECORDING_MODEL_H_
#define ZEL_FRONTEND_OUTGOING_RECORDING_MODEL_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/communication/websocket.h"
#include "frontend/outgoing/outgoing.h"

namespace frontend::outgoing {

class RecordingModel : public OutgoingModel {
 public:
  // An event is kept as the message the channel would write: keeping the
  // data itself would make every test that includes this header compile the
  // whole JSON library. Tests that look into the data parse the message.
  struct Event {
    std::string name;
    std::string message;
    const std::string& Message() const { return message; }
  };

  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 protected:
  base::Error Send(std::string_view event, const Data& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{std::string(event), communication::buildMessage(event, data)});
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Installs a RecordingModel as the process-wide model while alive.
class ScopedRecordingModel {
 public:
  ScopedRecordingModel()
      : model_(std::make_shared<RecordingModel>()), previous_(SetModelForTesting(model_)) {}
  ~ScopedRecordingModel() { SetModelForTesting(previous_); }
  ScopedRecordingModel(const ScopedRecordingModel&) = delete;
  ScopedRecordingModel& operator=(const ScopedRecordingModel&) = delete;

  RecordingModel& model() { return *model_; }

 private:
  std::shared_ptr<RecordingModel> model_;
  std::shared_ptr<IOutgoingModel> previous_;
};

}  // namespace frontend::outgoing

#endif  // ZEL_FRONTEND_OUTGOING_RECORDING_MODEL_H_
