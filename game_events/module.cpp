#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "device/handler.h"
#include "game_events/game_events.h"

namespace game_events {
namespace {

// The device runtime's view of the game layer while it deploys.
class DeployView final : public device::IGameEvents {
 public:
  bool IsAnyGameInitialized() override { return game_events::IsAnyGameInitialized(); }
  void ReinitializeActiveGames() override { game_events::ReinitializeActiveGames(); }
};

}  // namespace

void InitializeModule() {
  const config::ConfigI& c = config::Configs();
  SetPaths({c.InstallDirPath(), c.Hax0rBindingsPath()});
  // The developer files' folder is there to be filled: its absence is no
  // fault for the start-up pass to report.
  std::error_code ignored;
  std::filesystem::create_directory(c.Hax0rBindingsPath(), ignored);
  InitEventBuiltins();
  device::SetGameEvents(std::make_shared<DeployView>());
}

}  // namespace game_events
