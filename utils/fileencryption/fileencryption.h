// Encrypted device description files: each is one ASCII-armoured OpenPGP
// message encrypted with a passphrase (no key ring, no signature).
//
// The passphrase is an installation setting held in two parts (the
// deployment settings, config/deployment.h). It is joined only for the
// call that needs it, offered to the reader once, never logged or put in an
// error text, and wiped after use.
#ifndef ZEL_UTILS_FILEENCRYPTION_FILEENCRYPTION_H_
#define ZEL_UTILS_FILEENCRYPTION_FILEENCRYPTION_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace utils::fileencryption {

// The plain text of the file at `path`, decrypted with the installation's
// passphrase.
base::Result<std::string> DecryptDeviceFile(const std::string& path);

// With an explicit passphrase (tests, the encryption tool). The message must
// be armoured; the passphrase is offered once. A message whose plain text
// (decrypted and decompressed) is longer than MaxPlainTextBytes() is
// refused as soon as the text grows past it: a small file can hold a
// compressed text of gigabytes.
base::Result<std::string> Decrypt(std::string_view armoured, std::string_view passphrase);
// An armoured message of `plain`, AES-256 with an iterated and salted key
// derivation from the passphrase; compressed (zlib) when asked.
base::Result<std::string> Encrypt(std::string_view plain, std::string_view passphrase, bool compress = false);

// The most bytes of a decrypted description (a setting; 16 MiB unless set).
inline constexpr std::size_t kDefaultMaxPlainTextBytes = std::size_t{16} << 20;
std::size_t MaxPlainTextBytes();
void SetMaxPlainTextBytes(std::size_t bytes);

// The installation's passphrase, joined from its two parts. The caller wipes
// it (Wipe) after use.
std::string InstallationPassphrase();
// Overwrites the text's bytes before it is released.
void Wipe(std::string& secret);

}  // namespace utils::fileencryption

#endif  // ZEL_UTILS_FILEENCRYPTION_FILEENCRYPTION_H_
