// The platform's client manager, which starts the front-end client.
// Platforms where the client starts itself install none; StartClient then
// starts nothing and answers null.
#ifndef ZEL_UTILS_CLIENTMANAGEMENT_CLIENTMANAGEMENT_H_
#define ZEL_UTILS_CLIENTMANAGEMENT_CLIENTMANAGEMENT_H_

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "utils/process.h"

namespace utils::clientmanagement {

class ClientManager {
 public:
  virtual ~ClientManager() = default;
  virtual base::Result<std::uint32_t> FindClientPrimaryThreadID() = 0;
  // The started client, or null when none was started.
  virtual std::shared_ptr<utils::Process> StartClient() = 0;
};

// Installs the platform's client manager; null removes it.
void InstallClientManager(std::shared_ptr<ClientManager> manager);

// Asks the installed client manager to start the front-end client.
std::shared_ptr<utils::Process> StartClient();

}  // namespace utils::clientmanagement

#endif  // ZEL_UTILS_CLIENTMANAGEMENT_CLIENTMANAGEMENT_H_
