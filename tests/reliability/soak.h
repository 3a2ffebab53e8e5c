// A long run of drops in one program, watched for growing memory: a large
// picture, a bad file, a small picture, another bad file, and again.
#pragma once

#include "tessella_process.h"

#include <cstddef>
#include <ostream>
#include <vector>

// The program's resident memory in kB once each drop shows; the first drop is
// a large picture.
struct SoakFigures {
    std::vector<long> resident;

    long afterFirstLarge() const { return resident.front(); }
    long atEnd() const { return resident.back(); }
    long highest() const { return highestBetween(0, resident.size()); }
    long highestInFirstHalf() const { return highestBetween(0, resident.size() / 2); }
    long highestInSecondHalf() const { return highestBetween(resident.size() / 2, resident.size()); }

private:
    long highestBetween(std::size_t first, std::size_t last) const;
};

// The figures, and the memory every hundred drops.
std::ostream& operator<<(std::ostream& out, const SoakFigures& figures);

// The first drops warm up the allocator and the drawing buffers by 6 to 14 MB;
// a fitted large picture kept per drop (2 MB) passes this margin within 16 of them.
constexpr long soakMarginKilobytes = 32 * 1024;
// After the warm-up the memory stays flat: the second half of a run may not
// reach higher than the first by more than this.
constexpr long lateGrowthKilobytes = 2 * 1024;

bool memoryStayedBounded(const SoakFigures& figures);

// Under AddressSanitizer the resident memory is mostly its quarantine of freed
// blocks (up to 256 MB), not the program's own.
#ifdef __SANITIZE_ADDRESS__
constexpr bool residentMemoryIsTheProgramsOwn = false;
#else
constexpr bool residentMemoryIsTheProgramsOwn = true;
#endif

// Makes the files in the folder, drops them in turn and waits after each until
// the window shows it; throws std::runtime_error naming a drop that does not show.
SoakFigures soak(Tessella& tessella, const TempDir& dir, int drops);
