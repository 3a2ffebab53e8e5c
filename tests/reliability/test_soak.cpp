// A shorter run of the soak: the memory bound holds and the program ends cleanly.
#include "soak.h"
#include "window_checks.h"

namespace {

// Five rounds of the cycle of large, small and bad drops.
constexpr int shortSoakDrops = 100;

TEST(Soak, MemoryStaysBoundedOverManyDrops) {
    const std::unique_ptr<xharness::Xvfb> xvfb = xharness::Xvfb::start();
    const TempDir dir;
    Tessella tessella(*xvfb, dir);
    ASSERT_TRUE(tessella.showsFirstFrame());

    const SoakFigures figures = soak(tessella, dir, shortSoakDrops);
    std::cout << figures;
    if (residentMemoryIsTheProgramsOwn) {
        EXPECT_TRUE(memoryStayedBounded(figures));
    }
    expectEndsCleanly(tessella);
}

} // namespace
