// Icons for the tests: icon containers written through libicns, PNG files
// through the converter's own encoder.
#ifndef ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_ICON_TESTING_H_
#define ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_ICON_TESTING_H_

// libicns declares its functions without C linkage for C++.
extern "C" {
#include <icns.h>
}

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "models/application/application_detector/icon_converter.h"

namespace models::application::application_detector::testing {

using Rgba = std::array<std::uint8_t, 4>;

inline RgbaImage Solid(std::uint32_t w, std::uint32_t h, Rgba c) {
  RgbaImage image{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), c.begin(), c.end());
  return image;
}

inline Rgba PixelAt(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

inline bool IsArgbKind(icns_type_t type) {
  return type == ICNS_256x256_32BIT_ARGB_DATA || type == ICNS_512x512_32BIT_ARGB_DATA ||
         type == ICNS_1024x1024_32BIT_ARGB_DATA;
}

// A 32-bit element of one colour filled by libicns, with its 8-bit mask
// (the kinds that have one). Only for the 32-bit kinds: libicns's writer
// reads past its buffer making one-bit masks.
inline void AddSolidElement(icns_family_t** family, icns_type_t type, Rgba c) {
  icns_image_t image{};
  icns_init_image_for_type(type, &image);
  for (std::uint64_t i = 0; i + 3 < image.imageDataSize; i += 4) std::memcpy(image.imageData + i, c.data(), 4);
  icns_element_t* element = nullptr;
  icns_new_element_from_image(&image, type, &element);
  icns_set_element_in_family(family, element);
  std::free(element);
  icns_free_image(&image);
  if (IsArgbKind(type)) return;
  const icns_type_t maskType = icns_get_mask_type_for_icon_type(type);
  icns_image_t mask{};
  icns_init_image_for_type(maskType, &mask);
  std::memset(mask.imageData, c[3], mask.imageDataSize);
  icns_element_t* m = nullptr;
  icns_new_element_from_mask(&mask, maskType, &m);
  icns_set_element_in_family(family, m);
  std::free(m);
  icns_free_image(&mask);
}

// An element whose data the test lays out itself.
inline void AddRawElement(icns_family_t** family, icns_type_t type, const std::string& data) {
  std::vector<std::uint8_t> buffer(8 + data.size());
  auto* element = reinterpret_cast<icns_element_t*>(buffer.data());
  element->elementType = type;
  element->elementSize = static_cast<icns_size_t>(buffer.size());
  std::memcpy(buffer.data() + 8, data.data(), data.size());
  icns_set_element_in_family(family, element);
}

inline icns_family_t* NewFamily() {
  icns_set_print_errors(0);
  icns_family_t* family = nullptr;
  icns_create_family(&family);
  return family;
}

// The container's bytes; frees the family.
inline std::string Export(icns_family_t* family) {
  icns_size_t size = 0;
  icns_byte_t* data = nullptr;
  icns_export_family_data(family, &size, &data);
  std::string out(reinterpret_cast<char*>(data), static_cast<std::size_t>(size));
  std::free(data);
  std::free(family);
  return out;
}

// A container with a 128×128 32-bit image of one colour and its mask.
inline std::string SolidIcns(Rgba c) {
  icns_family_t* family = NewFamily();
  AddSolidElement(&family, ICNS_128X128_32BIT_DATA, c);
  return Export(family);
}

}  // namespace models::application::application_detector::testing

#endif  // ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_ICON_TESTING_H_
