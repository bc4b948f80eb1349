// zeldevcrypt SETTINGS IN OUT: writes OUT, the encrypted form of the device
// description IN, with the passphrase whose two parts the owner-only
// deployment settings file SETTINGS holds ("deviceFilePassphrase1",
// "deviceFilePassphrase2").
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "config/deployment.h"
#include "utils/fileencryption/fileencryption.h"

int main(int argc, char** argv) {
  // The program name counts as one argument, so three operands make 4. A usage mistake exits with
  // 2, every later failure with 1.
  if (argc != 4) {
    std::fprintf(stderr, "usage: zeldevcrypt SETTINGS IN.device OUT.edevice\n");
    return 2;
  }
  base::Result<config::DeploymentSettings> settings = config::LoadDeploymentSettings(argv[1]);
  if (settings.error.failed()) {
    std::fprintf(stderr, "zeldevcrypt: %s\n", settings.error.message().c_str());
    return 1;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zeldevcrypt: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  std::ostringstream plain;
  plain << in.rdbuf();
  // Joined before the two parts are wiped, first part first: swapping them would give a different
  // passphrase.
  std::string passphrase = settings.value.deviceFilePassphrase1 + settings.value.deviceFilePassphrase2;
  utils::fileencryption::Wipe(settings.value.deviceFilePassphrase1);
  utils::fileencryption::Wipe(settings.value.deviceFilePassphrase2);
  base::Result<std::string> message = utils::fileencryption::Encrypt(plain.str(), passphrase);
  // Comes before the error check, so the joined passphrase is wiped whether or not the encryption
  // succeeded.
  utils::fileencryption::Wipe(passphrase);
  if (message.error.failed()) {
    std::fprintf(stderr, "zeldevcrypt: %s\n", message.error.message().c_str());
    return 1;
  }
  // Opened only once there is a message to write, since opening truncates: any earlier failure
  // leaves an existing OUT as it was.
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << message.value;
  // The flush pushes out buffered bytes so that a write error shows here; a failed open ends here
  // too.
  if (!out.flush()) {
    std::fprintf(stderr, "zeldevcrypt: %s: %s\n", argv[3], std::strerror(errno));
    return 1;
  }
  return 0;
}
