#include <benchmark/benchmark.h>

#include "base/gc.h"
#include "utils/text_rendering.h"

namespace utils {
namespace {

// What a screen update costs: a line of text rendered into a 128 × 40 image
// and packed into the 640 bytes the screen takes.
void BM_RenderAndPack128x40(benchmark::State& state) {
  base::gc::Initialize();
  if (!LoadScreenFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").ok()) {
    state.SkipWithError("no screen font");
    return;
  }
  for (auto _ : state) {
    auto image = RenderText("Health 97", TextLayout{128, 40, 26, 72, 0});
    auto packed = PackBlackAndWhite(*image.value);
    benchmark::DoNotOptimize(packed.data());
  }
}
BENCHMARK(BM_RenderAndPack128x40)->Iterations(1000);

void BM_Pack128x40(benchmark::State& state) {
  base::gc::Initialize();
  RGBAImage* image = NewRGBAImage(128, 40);
  for (auto _ : state) {
    auto packed = PackBlackAndWhite(*image);
    benchmark::DoNotOptimize(packed.data());
  }
}
BENCHMARK(BM_Pack128x40);

}  // namespace
}  // namespace utils
