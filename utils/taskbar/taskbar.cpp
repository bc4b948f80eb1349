/*
 * Forwards each call to the installed TaskBar, or drops it when there is none.
 */
#include "utils/taskbar/taskbar.h"

#include <mutex>
#include <utility>

namespace utils::taskbar {

namespace {

std::mutex g_mutex;
std::shared_ptr<TaskBar> theTaskBar;

// Hands out a shared copy, so callers run the item's method outside the lock and the item stays
// alive even if it is replaced meanwhile.
std::shared_ptr<TaskBar> Installed() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return theTaskBar;
}

}  // namespace

void InstallTaskBar(std::shared_ptr<TaskBar> taskbar) {
  // Assigning may destroy the old item with the lock held, so its destructor must not call back
  // into these functions.
  std::lock_guard<std::mutex> lock(g_mutex);
  theTaskBar = std::move(taskbar);
}

void Clear() {
  if (auto t = Installed()) t->Clear();
}

void DisplayNotification(const std::string& tooltipTitle, const std::string& tooltipText) {
  if (auto t = Installed()) t->DisplayNotification(tooltipTitle, tooltipText);
}

void SetDownloadUrl(const std::string& url) {
  if (auto t = Installed()) t->SetDownloadUrl(url);
}

void SetShutdownAction(std::function<void()> shutdownExecutor) {
  if (auto t = Installed()) t->SetShutdownAction(std::move(shutdownExecutor));
}

void SetTaskBarStatus(TaskBarStatus newStatus) {
  if (auto t = Installed()) t->SetTaskBarStatus(newStatus);
}

}  // namespace utils::taskbar
