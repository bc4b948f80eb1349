// The platform's status item (a tray icon with a menu). Platforms without
// one install nothing, and every call below then does nothing.
#ifndef ZEL_UTILS_TASKBAR_TASKBAR_H_
#define ZEL_UTILS_TASKBAR_TASKBAR_H_

#include <functional>
#include <memory>
#include <string>

namespace utils::taskbar {

// What the status item shows; 0 is the normal running state.
using TaskBarStatus = int;

class TaskBar {
 public:
  virtual ~TaskBar() = default;
  virtual void Clear() = 0;
  virtual void DisplayNotification(const std::string& tooltipTitle,
                                   const std::string& tooltipText) = 0;
  virtual void SetDownloadUrl(const std::string& url) = 0;
  virtual void SetShutdownAction(std::function<void()> shutdownExecutor) = 0;
  virtual void SetTaskBarStatus(TaskBarStatus newStatus) = 0;
};

// Installs the platform's status item; null removes it.
void InstallTaskBar(std::shared_ptr<TaskBar> taskbar);

void Clear();
void DisplayNotification(const std::string& tooltipTitle, const std::string& tooltipText);
void SetDownloadUrl(const std::string& url);
void SetShutdownAction(std::function<void()> shutdownExecutor);
void SetTaskBarStatus(TaskBarStatus newStatus);

}  // namespace utils::taskbar

#endif  // ZEL_UTILS_TASKBAR_TASKBAR_H_
