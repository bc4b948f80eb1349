// The server address, the core properties file that publishes it to the
// front-end client, and the probe that finds an instance already running.
#ifndef ZEL_CONFIG_CORE_PROPERTIES_H_
#define ZEL_CONFIG_CORE_PROPERTIES_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace config {

// The server address: `env_address` (WEB_SERVER_ADDRESS) when non-empty,
// else 127.0.0.1 with a port the system picks (a listener on port 0 is
// opened and closed again). "localhost" is replaced by "127.0.0.1"
// throughout, and a value without a colon is a port on 127.0.0.1. Fails
// only when no listener can be opened.
base::Result<std::string> ChooseServerAddress(const std::string& env_address);

// The same for the process's WEB_SERVER_ADDRESS; the default of the option
// webServerAddress.
base::Result<std::string> webServerAddress();

// Whether the host part of "host:port" names this machine only (a loopback
// address or "localhost"). A text without a colon has no host and counts as
// loopback, since only the port is taken from it.
bool IsLoopbackAddress(std::string_view address);

// The file's content for a server address: {"address":"127.0.0.1:<port>"},
// the port being the text after the last ":" of the address.
std::string CorePropertiesContent(std::string_view server_address);

// DataPath() joined with CorePropertiesFile().
std::string corePropsFilePath(const ConfigI& configs);

// The file in the data folder that the running instance holds locked.
inline constexpr std::string_view kInstanceLockFile = "zel3core.lock";

// Takes (once per process and folder) the exclusive lock on the lock file in
// `data_path` and holds it until the process ends: false when another
// process holds it. Two instances started at the same moment both find no
// answering address yet; only one of them gets the lock.
bool HoldInstanceLock(const std::string& data_path);

// Writes the core properties file for ServerAddress(). The file is replaced
// whole (written beside it, then renamed over it) so a reader never sees a
// partial address; it is readable by all and writable by its owner only.
// Temporary files of earlier writes that a killed process left behind are
// removed first (only the instance that owns the folder writes it).
base::Error storeWebServerAddress(const ConfigI& configs);

// The address held by the core properties file, or an error when the file
// is missing, unreadable or not a JSON object. A file without "address"
// gives the empty text.
base::Result<std::string> ReadCorePropertiesAddress(const std::string& path);

// One HTTP request to "host:port" on this machine: the answer's status, or
// an error (refused, timed out, bad or non-loopback address). The answer's
// body is not read.
base::Result<int> HttpRequestStatus(std::string_view address, std::string_view method,
                                    std::string_view target, std::string_view content_type,
                                    std::chrono::milliseconds timeout);

// Replaces the platform's single-instance probe (utils::SingleInstance),
// given whether the database environment is "development"; true means this
// is the only instance. An empty probe restores the platform's.
using SingleInstanceProbe = std::function<bool(bool development)>;
void SetSingleInstanceProbe(SingleInstanceProbe probe);

// The duplicate-instance probe: true when another instance runs. Asks the
// platform probe and takes the instance lock (HoldInstanceLock), then sends GET /user to the address in the core
// properties file; any answer at all means an instance runs. When one runs
// and `shouldStartClientIfDuplicate`, it is asked to show its client with
// POST /startClient (answer and failure ignored).
bool isInstanceAlreadyRunning(const ConfigI& configs, bool shouldStartClientIfDuplicate,
                              std::chrono::milliseconds timeout);

// The same probe on the installed configuration, for the main sequence.
bool IsDuplicateInstance(bool shouldStartClientIfDuplicate);
// How long IsDuplicateInstance waits for each answer.
void SetProbeTimeout(std::chrono::milliseconds timeout);

}  // namespace config

#endif  // ZEL_CONFIG_CORE_PROPERTIES_H_
