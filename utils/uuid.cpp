/*
 * Makes version-4 UUID texts from 16 random bytes. NewUUID asks a replaced test source first, if
 * one is set, then SystemRandom, and falls back to a seeded generator when the system source
 * fails.
 */
#include "utils/uuid.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include "logger/logger.h"

namespace utils {

bool SystemRandom(std::uint8_t* out, std::size_t size, int* error) {
  std::size_t filled = 0;
  while (filled < size) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from
    // `filled`.
    ssize_t n = getrandom(out + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Used only when the system source fails, so that identifiers stay distinct
// rather than all becoming the same text.
void FallbackRandom(std::uint8_t* out, std::size_t size) {
  static std::mutex mu;
  static std::mt19937_64 generator(
      std::random_device{}() ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::lock_guard lock(mu);
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word = generator();
    // The last word may be cut: 12 bytes take 8 and then 4.
    std::memcpy(out + i, &word, std::min<std::size_t>(8, size - i));
  }
}

std::atomic<bool> g_source_replaced{false};
std::mutex g_source_mutex;
std::function<std::string()> g_source;  // guarded by g_source_mutex

std::string ReplacedUUID() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(g_source_mutex);
    // Copied under the lock but called outside it, so a source may itself call
    // SetUUIDSourceForTesting without a deadlock.
    source = g_source;
  }
  return source ? source() : std::string();
}

}  // namespace

void SetUUIDSourceForTesting(std::function<std::string()> source) {
  std::lock_guard lock(g_source_mutex);
  g_source_replaced.store(static_cast<bool>(source));
  g_source = std::move(source);
}

std::string NewUUID() {
  // The flag only spares the usual path the mutex; the source itself is read under the lock.
  if (g_source_replaced.load(std::memory_order_relaxed)) [[unlikely]] {
    if (std::string id = ReplacedUUID(); !id.empty()) return id;
  }
  std::array<std::uint8_t, 16> bytes{};
  int error = 0;
  if (!SystemRandom(bytes.data(), bytes.size(), &error)) {
    logger::Error("Error generating UUID: {}", std::strerror(error));
    FallbackRandom(bytes.data(), bytes.size());
  }
  // Sets the version and variant bits: B7 in byte 6 becomes 47, and E5 in byte 8 becomes A5.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace utils
