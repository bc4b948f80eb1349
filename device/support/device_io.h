// Writing settings to devices and reading them back: the settings cache and
// its diff, API dependencies, sequences played by the library's sequencer,
// the commit API written last, reads through the descriptions' read
// commands, and raw chunk streams.
//
// The operations return their failure as a value. Inside, a failure stops
// the operation where it happens: what was written before stays written
// (and cached, unless forced); nothing after it is written. The Lisp forms
// over them (runtime_forms.cpp) turn a failure into an abort of the
// evaluation.
//
// `payload` is one global binding for every device: each fill of a
// structure, bind of `payload` and serialisation that reads it run under
// one PayloadBinding (api.h), so writes and reads on different tasks never
// see each other's bytes. The device I/O itself runs outside it. A
// declaration's settings cache and running-sequence table change under its
// runtime lock.
#ifndef ZEL_DEVICE_SUPPORT_DEVICE_IO_H_
#define ZEL_DEVICE_SUPPORT_DEVICE_IO_H_

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/support/declarations.h"
#include "ostrum/data.h"

namespace device::support {

// When true (the start value), a non-forced write sends only what differs
// from the device's settings cache.
extern std::atomic<bool> OptimizeDeviceCommunication;

// Writes the settings object (JSON text whose members name APIs of the
// device's description) to the device with that combined product id, or
// hands it to the companion application with that id. Forced writes send
// every member and leave the cache alone.
base::Error WriteToDevice(std::uint32_t pid, std::string_view settings_json, bool force);

// Reads the APIs the request names (JSON text: API name → request
// parameters) and answers a JSON object: API name → its settings.
base::Result<std::string> ReadFromDevice(std::uint32_t pid, std::string_view request_json);

// A ready chunk stream to the device's handle, with the protocol given.
base::Error RawWriteToDevice(std::uint32_t pid, std::uint32_t protocol, std::span<const std::uint8_t> stream);
// The same through the library's read: the reply, unparsed.
base::Result<std::vector<std::uint8_t>> RawReadFromDevice(std::uint32_t pid, std::uint32_t protocol,
                                                          std::span<const std::uint8_t> stream);

// Forgets what was written to the device: the next write sends everything.
// An unknown id is not an error.
void BustCache(std::uint32_t pid);
void BustCache(DeviceDeclaration* declaration);
// Writes the cached value of one API again (string keys only).
base::Error rewriteCachedDataOnApi(std::uint32_t pid, std::string_view api_name);
// Stop or resume the sequence "<name>_sequence" of the device.
base::Error stopSequence(std::uint32_t pid, std::string_view sequence_name);
base::Error resumeSequence(std::uint32_t pid, std::string_view sequence_name);

// ---- Steps of a write (exposed for the tests and the benchmark) ------------

// The members of the settings list that differ from the cache, as a new
// association list (keys added later come first), cache-exempt APIs always.
// The settings list itself when optimisation is off or nothing is cached.
ostrum::Data* SettingsDiff(DeviceDeclaration* declaration, ostrum::Data* settings);
// Appends, in place, the APIs the device function `get-api-deps-for` names
// for each change (with their values in the full settings); returns the
// extended list.
ostrum::Data* pullApiDependencies(DeviceDeclaration* declaration, ostrum::Data* changes, ostrum::Data* settings);
// The frame bytes and the repeat count of a sequence member's value.
base::Result<std::vector<std::uint8_t>> extractSequenceDataFrom(ostrum::Data* value);
base::Result<std::uint32_t> extractRepeatingFrom(ostrum::Data* value);
// Fills, validates and packs the API's structure and sends its write
// commands.
base::Error writeDataOnApi(DeviceDeclaration* declaration, std::string_view api_name, ostrum::Data* value);

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_DEVICE_IO_H_
