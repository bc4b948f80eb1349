// Dispatch of one game event to its game's handlers, level by level, over
// the connected game-integration devices; and the one worker that runs the
// post events.
#include <atomic>
#include <deque>
#include <set>

#include "base/gc.h"
#include "db/game_store.h"
#include "game_events/game_events.h"
#include "game_events/internal.h"
#include "logger/logger.h"
#include "ostrum/log.h"
#include "ostrum/printer.h"
#include "utils/panic.h"

namespace game_events {
namespace {

// Bookkeeping of one dispatch; a nested dispatch has its own. Ids claimed by a handler gather in
// the second set and leave the first only when the handler has returned, so the unhandled ids do
// not change while it runs.
struct DeviceIdHandlingInfo {
  std::set<std::int64_t> UnhandledDeviceIds;
  std::set<std::int64_t> HandledInThisHandlerDeviceIds;
};

// The dispatch lock and the bookkeeping of the dispatches in progress. The
// stack belongs to the task holding the lock (`owner`); only that task's
// handlers read or change it.
struct EventDispatchMutexInfo {
  // Held by a top-level dispatch for its whole walk, so handlers of different games do not run at
  // the same time either.
  std::mutex Mutex;
  std::atomic<std::thread::id> owner{};
  std::vector<DeviceIdHandlingInfo> DeviceIdHandlingInfoStack;
};

EventDispatchMutexInfo& mutexInfo() {
  static auto* info = new EventDispatchMutexInfo();
  return *info;
}

// A thread can rely on the answer about itself, because only that thread ever stores its own id in
// owner and clears it again.
bool ThisTaskDispatches() { return mutexInfo().owner.load(std::memory_order_acquire) == std::this_thread::get_id(); }

// Asks the connected devices afresh, so a device plugged in between two dispatches is included in
// the next one.
DeviceIdHandlingInfo NewHandlingInfo() {
  DeviceIdHandlingInfo info;
  for (std::int64_t id : GetConnectedGameIntegrationDeviceIds()) info.UnhandledDeviceIds.insert(id);
  return info;
}

// ---- Post events ------------------------------------------------------------------

struct PostEvent {
  std::string game;
  std::string event;
  ostrum::Data* data;
};

struct PostEventQueue {
  std::mutex mutex;
  // Serves two kinds of waiters, the worker waiting for an event and WaitForPostEvents waiting for
  // idleness, which is why notify_all is used.
  std::condition_variable changed;
  // The data cells wait here, where the collector sees them.
  std::deque<PostEvent, base::gc::RootAllocator<PostEvent>> queue;
  bool worker_started = false;
  // True from the moment an event is taken until its dispatch has ended. The queue is already
  // empty while the last event runs, so its size alone would not show that work is left.
  bool busy = false;
};

// Allocated once and never freed, so the detached worker can still use it while the program shuts
// down.
PostEventQueue& PostEvents() {
  static auto* queue = new PostEventQueue();
  return *queue;
}

void RunPostEvents() {
  PostEventQueue& q = PostEvents();
  for (;;) {
    PostEvent next;
    {
      std::unique_lock lock(q.mutex);
      q.busy = false;
      q.changed.notify_all();
      q.changed.wait(lock, [&] { return !q.queue.empty(); });
      next = std::move(q.queue.front());
      q.queue.pop_front();
      q.busy = true;
    }
    // Runs after the queue's lock is released, because this dispatch may queue post events itself
    // and would otherwise wait for a mutex its own thread holds. It is a top-level dispatch, so
    // the worker takes the dispatch lock like any other caller.
    utils::CallWithPanicProtection([&] { Dispatch(next.game, next.event, next.data, true); },
                                   "Dispatch of post event: " + next.event, false);
  }
}

void QueuePostEvent(const std::string& game, const std::string& event, ostrum::Data* data) {
  PostEventQueue& q = PostEvents();
  std::lock_guard lock(q.mutex);
  // A full queue drops the new event instead of waiting for room. The caller holds the dispatch
  // lock, which the worker needs to make progress, so waiting here would block both.
  if (q.queue.size() >= kPostEventQueueSize) {
    logger::Warn("Post event {} of game {} dropped: {} post events are waiting already\r\n", event, game,
                 kPostEventQueueSize);
    return;
  }
  // The worker starts with the first post event. The flag is read and set under the queue's mutex,
  // so only one worker is ever started.
  if (!q.worker_started) {
    q.worker_started = true;
    base::gc::StartThread(RunPostEvents).detach();
  }
  q.queue.push_back(PostEvent{game, event, data});
  q.changed.notify_all();
}

// ---- The walk ----------------------------------------------------------------------

void Walk(GameSandbox* sandbox, const std::string& event, ostrum::Data* data) {
  EventDispatchMutexInfo& info = mutexInfo();
  ostrum::Data* args = ostrum::InternalMakeList({data});
  for (std::int64_t level = 0; level < levels::kLevelCount; ++level) {
    // Stops once every device is handled. With no device connected, no handler runs at all, but
    // the post events after the loop are still queued.
    if (info.DeviceIdHandlingInfoStack.back().UnhandledDeviceIds.empty()) break;
    ostrum::Data* handler = LookupHandler(level, sandbox->GameName, event);
    if (handler == nullptr) continue;
    info.DeviceIdHandlingInfoStack.back().HandledInThisHandlerDeviceIds.clear();
    logger::Info("Dispatching - Game: {}, Event: {}, Level: {}\r\n", sandbox->GameName, event, level);
    base::Result<ostrum::Data*> r = ApplyBudgeted(handler, args, sandbox->Env);
    // An error is logged and the walk goes on to the next level. Devices that the handler claimed
    // before it failed still count as handled.
    if (r.error.failed()) {
      ostrum::LogPrintf("Dispatch error - Game: %s, Event: %s, Error: %s\r\n\r\n", sandbox->GameName.c_str(),
                        event.c_str(), r.error.message().c_str());
    }
    // Fetched anew after the handler: a nested dispatch may have grown the vector and moved its
    // elements, which would leave an earlier reference dangling.
    DeviceIdHandlingInfo& top = info.DeviceIdHandlingInfoStack.back();
    // With devices 1, 2 and 3 connected and a level 0 handler that claims 2, the next level sees
    // only 1 and 3.
    for (std::int64_t id : top.HandledInThisHandlerDeviceIds) top.UnhandledDeviceIds.erase(id);
    top.HandledInThisHandlerDeviceIds.clear();
  }
  for (const std::string& post : sandbox->PostEventsFor(event)) QueuePostEvent(sandbox->GameName, post, data);
}

}  // namespace

void Dispatch(const std::string& game, const std::string& event, ostrum::Data* data, bool isTopLevel) {
  // An event of a game nobody named yet creates nothing: no sandbox, and no
  // store row (which asking for the enabled flag would make).
  if (findSandboxForGame(game) == nullptr) {
    base::Result<db::RegisteredAndReserved> known = db::IsRegisteredAndReservedGame(game);
    if (!known.value.isRegistered) return;
  }
  EventDispatchMutexInfo& info = mutexInfo();
  // A nested dispatch pushes to the stack without locking, so it is accepted only from the thread
  // that already holds the dispatch lock.
  if (!isTopLevel && !ThisTaskDispatches()) {
    logger::Warn("Nested dispatch of {} of game {} refused: no dispatch of this task is in progress\r\n", event,
                 game);
    return;
  }
  GameSandbox* sandbox = initializeSandbox(game, event);
  if (!sandbox->IsEnabled()) return;
  if (!sandbox->HasHandlersFor(event)) return;

  if (isTopLevel) {
    // Declared before Leave, so it is destroyed after it: the stack and the owner are cleared
    // while the mutex is still held, and the next dispatch cannot have its own entries wiped. The
    // lock stays unlocked in the nested case.
    std::unique_lock lock(info.Mutex, std::defer_lock);
    // A handler that posts a top-level dispatch of its own from its own
    // task would wait for itself; it runs nested instead.
    const bool nestedInstead = ThisTaskDispatches();
    if (!nestedInstead) {
      lock.lock();
      info.owner.store(std::this_thread::get_id(), std::memory_order_release);
      info.DeviceIdHandlingInfoStack.clear();
    }
    struct Leave {
      EventDispatchMutexInfo& info;
      bool nested;
      ~Leave() {
        // A nested run removes only its own entry, as the outer dispatch still needs the rest and
        // remains the owner.
        if (nested) {
          if (!info.DeviceIdHandlingInfoStack.empty()) info.DeviceIdHandlingInfoStack.pop_back();
          return;
        }
        info.DeviceIdHandlingInfoStack.clear();
        info.owner.store(std::thread::id(), std::memory_order_release);
      }
    } leave{info, nestedInstead};
    info.DeviceIdHandlingInfoStack.push_back(NewHandlingInfo());
    Walk(sandbox, event, data);
    return;
  }
  struct Pop {
    EventDispatchMutexInfo& info;
    ~Pop() {
      if (!info.DeviceIdHandlingInfoStack.empty()) info.DeviceIdHandlingInfoStack.pop_back();
    }
  } pop{info};
  info.DeviceIdHandlingInfoStack.push_back(NewHandlingInfo());
  Walk(sandbox, event, data);
}

// Returns a copy in ascending order, empty when the calling thread is not dispatching.
std::vector<std::int64_t> UnhandledDeviceIds() {
  if (!ThisTaskDispatches()) return {};
  EventDispatchMutexInfo& info = mutexInfo();
  if (info.DeviceIdHandlingInfoStack.empty()) return {};
  const auto& ids = info.DeviceIdHandlingInfoStack.back().UnhandledDeviceIds;
  return {ids.begin(), ids.end()};
}

// Only notes the claim; Walk applies it after the handler returns. An id that is not among the
// unhandled ones has no effect there.
void HandleDeviceId(std::int64_t id) {
  if (!ThisTaskDispatches()) return;
  EventDispatchMutexInfo& info = mutexInfo();
  if (info.DeviceIdHandlingInfoStack.empty()) return;
  info.DeviceIdHandlingInfoStack.back().HandledInThisHandlerDeviceIds.insert(id);
}

// Gives 0 outside a dispatch, 1 in a handler of a top-level dispatch and 2 in one nested inside
// it.
std::size_t DispatchDepthOfThisTask() {
  if (!ThisTaskDispatches()) return 0;
  return mutexInfo().DeviceIdHandlingInfoStack.size();
}

// Must not be called from a handler. On the worker, busy stays true until that handler returns; on
// another dispatching thread, the worker may need the dispatch lock that the caller holds.
void WaitForPostEvents() {
  PostEventQueue& q = PostEvents();
  std::unique_lock lock(q.mutex);
  q.changed.wait(lock, [&] { return q.queue.empty() && !q.busy; });
}

}  // namespace game_events
