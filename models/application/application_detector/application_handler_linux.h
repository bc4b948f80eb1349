// The application handler of this platform. Application bundles (folders
// holding "Contents/Info.plist") are read as the bundle format has them:
// names from the information property list, the icon from the bundle's
// Resources folder. Other programs are found in the desktop entries of the
// XDG data folders. Icons are converted in-process to 50×50 PNG files in the
// icons folder.
//
// Paths stay confined: the icon's target name (the application name without
// blanks) and a bundle's icon file name must be plain file names; the icon
// source of a bundle must lie inside its Resources folder (links followed);
// nothing is written outside the icons folder.
#ifndef ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_APPLICATION_HANDLER_LINUX_H_
#define ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_APPLICATION_HANDLER_LINUX_H_

#include <functional>
#include <string>
#include <string_view>

#include "models/application/application_detector/application_handler.h"
#include "models/application/application_detector/desktop_entries.h"

namespace models::application::application_detector {

class LinuxApplicationHandler final : public IApplicationHandler {
 public:
  // `iconsDirectory` gives the icons folder (ending with "/") at each call.
  LinuxApplicationHandler(std::function<std::string()> iconsDirectory, XdgFolders folders);

  base::Result<std::string> CreateApplicationIcon(const std::string& appName, const std::string& appPath) override;
  base::Result<std::string> GetApplicationName(const std::string& defaultAppName,
                                               const std::string& appPath) override;
  void Start() override;

 private:
  base::Result<std::string> BundleIcon(const std::string& appName, const std::string& appPath);
  base::Result<std::string> DesktopIcon(const std::string& appName, const std::string& appPath);

  const std::function<std::string()> iconsDirectory_;
  const XdgFolders folders_;
};

// Whether the path is handled as an application bundle: it ends in ".app"
// or holds "Contents/Info.plist".
bool IsBundle(const std::string& appPath);

// The text with XML character references (&amp; &lt; &gt; &quot; &apos;
// &#NN; &#xHH;) replaced; a malformed reference stays as it is.
std::string DecodeXmlReferences(std::string_view text);

// The captured text of "<key>KEY</key>", blanks, "<string>(.*)</string"
// in an information property list; empty when it does not occur.
bool FindPlistString(const std::string& text, std::string_view key, std::string& value);

}  // namespace models::application::application_detector

#endif  // ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_APPLICATION_HANDLER_LINUX_H_
