/*
 * Keeps one client manager for the whole process behind a mutex and passes start requests on to
 * it.
 */
#include "utils/clientmanagement/clientmanagement.h"

#include <mutex>
#include <utility>

namespace utils::clientmanagement {

namespace {

std::mutex g_mutex;
std::shared_ptr<ClientManager> theClientManager;

}  // namespace

void InstallClientManager(std::shared_ptr<ClientManager> manager) {
  std::lock_guard<std::mutex> lock(g_mutex);
  theClientManager = std::move(manager);
}

std::shared_ptr<utils::Process> StartClient() {
  // Copied under the lock and called outside it, so a slow start does not block
  // InstallClientManager.
  std::shared_ptr<ClientManager> manager;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    manager = theClientManager;
  }
  return manager ? manager->StartClient() : nullptr;
}

}  // namespace utils::clientmanagement
