#include "utils/fileencryption/fileencryption.h"

#include <malloc.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <string.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "config/deployment.h"

namespace utils::fileencryption {
namespace {

// Bytes hashed by the key derivation: enough to make guessing costly per
// try, small enough that a folder of descriptions loads at once.
constexpr std::size_t kKeyDerivationIterations = 65536;

struct FfiDeleter {
  void operator()(rnp_ffi_st* ffi) const { rnp_ffi_destroy(ffi); }
};
struct InputDeleter {
  void operator()(rnp_input_st* input) const { rnp_input_destroy(input); }
};
struct OutputDeleter {
  void operator()(rnp_output_st* output) const { rnp_output_destroy(output); }
};
using Ffi = std::unique_ptr<rnp_ffi_st, FfiDeleter>;
using Input = std::unique_ptr<rnp_input_st, InputDeleter>;
using Output = std::unique_ptr<rnp_output_st, OutputDeleter>;

base::Error RnpError(const char* what, rnp_result_t code) {
  return base::Error::Format("{}: {}", what, rnp_result_to_string(code));
}

// Hands the passphrase to the reader the first time it asks, and refuses
// any further request, so a wrong passphrase fails at once.
struct PassphraseOffer {
  std::string_view passphrase;
  bool offered = false;
};

bool ProvidePassphrase(rnp_ffi_t, void* context, rnp_key_handle_t, const char*, char buf[], size_t buf_len) {
  auto* offer = static_cast<PassphraseOffer*>(context);
  if (offer->offered || offer->passphrase.size() + 1 > buf_len) return false;
  offer->offered = true;
  std::memcpy(buf, offer->passphrase.data(), offer->passphrase.size());
  buf[offer->passphrase.size()] = '\0';
  return true;
}

base::Result<Ffi> NewFfi() {
  rnp_ffi_t ffi = nullptr;
  if (rnp_result_t r = rnp_ffi_create(&ffi, "GPG", "GPG"); r != RNP_SUCCESS) return RnpError("OpenPGP", r);
  return Ffi(ffi);
}

// The reader's context for decryption, made once: making one seeds a random
// generator and costs more than reading a whole description. It holds no
// key and no passphrase between calls; the lock keeps it to one message at
// a time, as the reader requires.
struct DecryptionContext {
  std::mutex mutex;
  Ffi ffi;
  base::Error error;
  // The passphrase of the message being read; spent between calls.
  PassphraseOffer offer;
};

DecryptionContext& SharedDecryptionContext() {
  static DecryptionContext* context = [] {
    auto* c = new DecryptionContext();
    base::Result<Ffi> ffi = NewFfi();
    c->ffi = std::move(ffi.value);
    c->error = ffi.error;
    if (c->ffi) rnp_ffi_set_pass_provider(c->ffi.get(), ProvidePassphrase, &c->offer);
    // Each message's stream buffers are allocated and freed whole. With the
    // allocator's default threshold every free hands the top of the heap
    // back to the system and the next message faults it in again, which
    // cost three times the decryption itself; keep that much free heap.
    ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    return c;
  }();
  return *context;
}

base::Result<Input> MemoryInput(std::string_view bytes) {
  rnp_input_t input = nullptr;
  if (rnp_result_t r = rnp_input_from_memory(&input, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                             false);
      r != RNP_SUCCESS) {
    return RnpError("OpenPGP input", r);
  }
  return Input(input);
}

// An output that holds at most `limit` bytes (0: any number); a write
// past it fails, and with it the operation writing.
base::Result<Output> MemoryOutput(std::size_t limit = 0) {
  rnp_output_t output = nullptr;
  if (rnp_result_t r = rnp_output_to_memory(&output, limit); r != RNP_SUCCESS) return RnpError("OpenPGP output", r);
  return Output(output);
}

std::atomic<std::size_t> max_plain_text_bytes{kDefaultMaxPlainTextBytes};

base::Error TooLarge(std::size_t limit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return limit % kMiB == 0 ? base::Error::Format("the decrypted text is larger than {} MiB", limit / kMiB)
                           : base::Error::Format("the decrypted text is larger than {} bytes", limit);
}

std::string OutputText(rnp_output_t output) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  if (rnp_output_memory_get_buf(output, &buf, &len, false) != RNP_SUCCESS || buf == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(buf), len);
}

// Memory outputs keep their bytes until destroyed: clear them first when
// they held plain text.
void WipeOutput(rnp_output_t output) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  if (rnp_output_memory_get_buf(output, &buf, &len, false) == RNP_SUCCESS && buf != nullptr) {
    explicit_bzero(buf, len);
  }
}

}  // namespace

void Wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

std::string InstallationPassphrase() {
  config::DeploymentSettings settings = config::Deployment();
  std::string passphrase;
  passphrase.reserve(settings.deviceFilePassphrase1.size() + settings.deviceFilePassphrase2.size());
  passphrase += settings.deviceFilePassphrase1;
  passphrase += settings.deviceFilePassphrase2;
  Wipe(settings.deviceFilePassphrase1);
  Wipe(settings.deviceFilePassphrase2);
  return passphrase;
}

base::Result<std::string> Decrypt(std::string_view armoured, std::string_view passphrase) {
  DecryptionContext& context = SharedDecryptionContext();
  if (context.error.failed()) return context.error;
  std::lock_guard<std::mutex> lock(context.mutex);
  // The armour first: a file that is not armoured is refused, whatever
  // else the reader might accept.
  base::Result<Input> text = MemoryInput(armoured);
  base::Result<Output> binary = MemoryOutput();
  if (text.error.failed()) return text.error;
  if (binary.error.failed()) return binary.error;
  if (rnp_result_t r = rnp_dearmor(text.value.get(), binary.value.get()); r != RNP_SUCCESS) {
    return RnpError("ASCII armour", r);
  }
  std::string message = OutputText(binary.value.get());
  const std::size_t limit = MaxPlainTextBytes();
  base::Result<Input> input = MemoryInput(message);
  // One byte more than allowed tells a text of exactly the limit from a
  // longer one.
  base::Result<Output> output = MemoryOutput(limit + 1);
  if (input.error.failed()) return input.error;
  if (output.error.failed()) return output.error;
  context.offer = PassphraseOffer{passphrase};
  rnp_result_t r = rnp_decrypt(context.ffi.get(), input.value.get(), output.value.get());
  context.offer = PassphraseOffer{{}, true};
  uint8_t* written = nullptr;
  size_t written_length = 0;
  bool too_large = rnp_output_memory_get_buf(output.value.get(), &written, &written_length, false) == RNP_SUCCESS &&
                   written_length > limit;
  if (r != RNP_SUCCESS || too_large) {
    WipeOutput(output.value.get());
    // A write refused at the limit fails the reading with a failure of its
    // own; the limit is what the caller needs to know.
    if (too_large || r == RNP_ERROR_OUT_OF_MEMORY || r == RNP_ERROR_WRITE) return TooLarge(limit);
    return RnpError("decryption", r);
  }
  std::string plain = OutputText(output.value.get());
  WipeOutput(output.value.get());
  return plain;
}

std::size_t MaxPlainTextBytes() { return max_plain_text_bytes.load(); }
void SetMaxPlainTextBytes(std::size_t bytes) { max_plain_text_bytes.store(bytes); }

base::Result<std::string> Encrypt(std::string_view plain, std::string_view passphrase, bool compress) {
  base::Result<Ffi> ffi = NewFfi();
  if (ffi.error.failed()) return ffi.error;
  base::Result<Input> input = MemoryInput(plain);
  base::Result<Output> output = MemoryOutput();
  if (input.error.failed()) return input.error;
  if (output.error.failed()) return output.error;
  rnp_op_encrypt_t op = nullptr;
  if (rnp_result_t r = rnp_op_encrypt_create(&op, ffi.value.get(), input.value.get(), output.value.get());
      r != RNP_SUCCESS) {
    return RnpError("encryption", r);
  }
  std::string secret(passphrase);
  rnp_result_t r = rnp_op_encrypt_set_armor(op, true);
  if (r == RNP_SUCCESS) r = rnp_op_encrypt_set_cipher(op, "AES256");
  if (r == RNP_SUCCESS && compress) r = rnp_op_encrypt_set_compression(op, "ZLIB", 9);
  if (r == RNP_SUCCESS) r = rnp_op_encrypt_add_password(op, secret.c_str(), "SHA256", kKeyDerivationIterations, "AES256");
  Wipe(secret);
  if (r == RNP_SUCCESS) r = rnp_op_encrypt_execute(op);
  rnp_op_encrypt_destroy(op);
  if (r != RNP_SUCCESS) return RnpError("encryption", r);
  return OutputText(output.value.get());
}

base::Result<std::string> DecryptDeviceFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::Format("open {}: {}", path, std::strerror(errno));
  // The armour is larger than what it holds by a third; a file much larger
  // than the text allowed is refused unread.
  std::error_code size_error;
  std::uintmax_t size = std::filesystem::file_size(path, size_error);
  if (!size_error && size / 2 > MaxPlainTextBytes() + 65536) return TooLarge(MaxPlainTextBytes());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Error::Format("read {}: {}", path, std::strerror(errno));
  std::string passphrase = InstallationPassphrase();
  base::Result<std::string> plain = Decrypt(text.str(), passphrase);
  Wipe(passphrase);
  return plain;
}

}  // namespace utils::fileencryption
