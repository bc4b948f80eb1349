// The icon converter runs on a request task of the front-end server each
// time an application is added or its icon asked for.
#include <benchmark/benchmark.h>

#include "models/application/application_detector/icon_converter.h"
#include "models/application/application_detector/icon_testing.h"

namespace models::application::application_detector {
namespace {

// The container is built before the timed loop, so each iteration measures only ConvertIcon:
// decoding the 128×128 element, scaling and PNG encoding.
void BM_ConvertIcnsOf128(benchmark::State& state) {
  const std::string source = testing::SolidIcns({10, 20, 30, 255});
  for (auto _ : state) benchmark::DoNotOptimize(ConvertIcon(source));
}
BENCHMARK(BM_ConvertIcnsOf128);

void BM_ConvertIcnsOf1024(benchmark::State& state) {
  // The element is a PNG put in raw, because libicns would write this kind as JPEG 2000, which
  // DecodeIcon passes over.
  icns_family_t* family = testing::NewFamily();
  testing::AddRawElement(&family, ICNS_1024x1024_32BIT_ARGB_DATA,
                         EncodePng(testing::Solid(1024, 1024, {10, 20, 30, 255})).value);
  const std::string source = testing::Export(family);
  // The loop below doesn't look at errors, so without this check a refused source would be timed
  // as a very fast conversion.
  if (!ConvertIcon(source).ok()) state.SkipWithError("the icon does not convert");
  for (auto _ : state) benchmark::DoNotOptimize(ConvertIcon(source));
}
BENCHMARK(BM_ConvertIcnsOf1024)->Unit(benchmark::kMillisecond);

void BM_ConvertPngOf512(benchmark::State& state) {
  const std::string source = EncodePng(testing::Solid(512, 512, {10, 20, 30, 255})).value;
  for (auto _ : state) benchmark::DoNotOptimize(ConvertIcon(source));
}
BENCHMARK(BM_ConvertPngOf512)->Unit(benchmark::kMillisecond);

void BM_ScaleAreaAverage(benchmark::State& state) {
  const auto side = static_cast<std::uint32_t>(state.range(0));
  const RgbaImage image = testing::Solid(side, side, {10, 20, 30, 200});
  for (auto _ : state) benchmark::DoNotOptimize(ScaleAreaAverage(image, kIconSide, kIconSide));
}
// 48 is under kIconSide, so it times enlarging; the others shrink. At 1024 each target pixel
// covers 1024 / 50 = 20.48 source pixels a side.
BENCHMARK(BM_ScaleAreaAverage)->Arg(48)->Arg(128)->Arg(1024);

}  // namespace
}  // namespace models::application::application_detector
