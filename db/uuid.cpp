/*
 * Produces UUID strings, from an installed source if there is one, else random ones of version 4.
 * NewUUID looks the source up on each call under the mutex that SetUUIDSource also takes;
 * installing an empty function brings the random ones back.
 */
#include "db/uuid.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

namespace db {

namespace {

std::mutex g_mu;
std::function<std::string()> g_source;

std::string RandomUUID() {
  // One generator per thread, seeded from the system's entropy source.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  std::array<std::uint8_t, 16> b{};
  for (size_t i = 0; i < b.size(); i += 8) {
    std::uint64_t r = gen();
    for (size_t k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  // Sets version 4 in byte 6 and the variant bits 10 in byte 8: 0xff becomes 0x4f and 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Gives groups of 8-4-4-4-12 digits: 32 digits and 4 dashes fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string NewUUID() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(g_mu);
    // Copied so that the source runs without the lock held.
    source = g_source;
  }
  return source ? source() : RandomUUID();
}

void SetUUIDSource(std::function<std::string()> source) {
  std::lock_guard lock(g_mu);
  g_source = std::move(source);
}

}  // namespace db
