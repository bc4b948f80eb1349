/*
 * Adapts hidapi to the `isp::IspPort` interface, holding at most one open device. Calls start with
 * `Present` or `Open`, both of which need hidapi initialised. The report calls then work on the
 * handle that `Open` stored, and return failure while there is none. `ReadInput` reshapes what
 * hidapi returns so that input buffers are laid out like the other reports.
 */
#include "devicelib/linux/hidapi_isp_port.h"

#include <hidapi.h>

#include <climits>
#include <cwchar>
#include <mutex>
#include <string>

#include "devicelib/share/src/log.h"

namespace devicelib::linux {
namespace {

// hid_init once per process; its failure leaves every call failing.
bool HidapiReady() {
  // The initialiser of a static local runs once even when several threads arrive together, so a
  // failure is logged once and its result kept for good.
  static const bool ready = [] {
    if (hid_init() == 0) return true;
    Log(LogLevel::kError, "hidapi cannot be initialised; Holtek devices cannot be updated");
    return false;
  }();
  return ready;
}

class HidapiIspPort final : public isp::IspPort {
 public:
  ~HidapiIspPort() override { Close(); }

  bool Present(uint16_t vendor, uint16_t product) override {
    if (!HidapiReady()) return false;
    hid_device_info* list = hid_enumerate(vendor, product);
    bool found = list != nullptr;
    // The list belongs to the caller and must be freed; hidapi accepts null here, so the empty
    // case needs no branch.
    hid_free_enumeration(list);
    return found;
  }
  bool Open(uint16_t vendor, uint16_t product) override {
    // Drops an earlier handle first, so opening twice does not leak it.
    Close();
    if (!HidapiReady()) return false;
    device_ = hid_open(vendor, product, nullptr);
    return device_ != nullptr;
  }
  void Close() override {
    if (device_ != nullptr) hid_close(device_);
    device_ = nullptr;
  }
  int ReadInput(uint8_t* buffer, size_t length) override {
    if (device_ == nullptr) return -1;
    // The report id byte stays at the front, as for the other reports.
    if (length < 2) return -1;
    buffer[0] = 0;
    // A timeout of 0 makes this a poll: it returns at once, with 0 when no report is waiting. The
    // data goes in behind the id byte, so the count grows by one: with a 65-byte buffer, a 64-byte
    // report gives 65.
    int got = hid_read_timeout(device_, buffer + 1, length - 1, 0);
    return got < 0 ? -1 : (got == 0 ? 0 : got + 1);
  }
  bool Write(const uint8_t* buffer, size_t length) override {
    return device_ != nullptr && hid_write(device_, buffer, length) >= 0;
  }
  bool GetFeature(uint8_t* buffer, size_t length) override {
    return device_ != nullptr && hid_get_feature_report(device_, buffer, length) >= 0;
  }
  bool SetFeature(const uint8_t* buffer, size_t length) override {
    return device_ != nullptr && hid_send_feature_report(device_, buffer, length) >= 0;
  }
  std::string LastError() override {
    // With no device open this passes null, for which hidapi reports its last global error, so the
    // reason for a failed `Open` can still be read.
    const wchar_t* text = hid_error(device_);
    if (text == nullptr) return "";
    std::string out;
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (; *text != L'\0'; ++text) {
      size_t n = std::wcrtomb(bytes, *text, &state);
      if (n == static_cast<size_t>(-1)) {
        out += '?';
        // After a failed conversion the shift state is unspecified, so it is reset before the next
        // character.
        state = {};
      } else {
        out.append(bytes, n);
      }
    }
    return out;
  }

 private:
  hid_device* device_ = nullptr;
};

}  // namespace

std::unique_ptr<isp::IspPort> MakeHidapiIspPort() { return std::make_unique<HidapiIspPort>(); }

}  // namespace devicelib::linux
