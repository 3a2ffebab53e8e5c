/*
 * Runs the memory soak. A fixed cycle of drops is built once from a large picture, a small one and
 * five bad files, and each drop is paired with a check for the change it makes in the window.
 * soak() drops the cycle's entries in turn, waits for each check to pass and records the program's
 * resident memory. SoakFigures turns that record into the figures that are printed and compared
 * against the bounds in soak.h.
 */
#include "soak.h"

#include "corpus.h"
#include "window_checks.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

// Where the top row's eleventh cell has its centre: past the backdrop's right
// edge, so it is grey exactly when no mosaic is drawn.
constexpr int probeX = 336, probeY = cellCentre;

struct SoakDrop {
    std::string path;
    std::function<bool(Tessella&)> shown;
};

SoakDrop pictureDrop(const std::string& path, int windowWidth, int windowHeight) {
    // The sizes are copied into the check. A picture counts as shown once the window takes its
    // fitted size.
    return {path, [=](Tessella& tessella) {
                return eventually([&] {
                    const auto size = tessella.client.windowSize(tessella.window);
                    return size.width == windowWidth && size.height == windowHeight;
                });
            }};
}

SoakDrop badDrop(const std::string& path) {
    return {path, [](Tessella& tessella) {
                // A bad file counts as shown once the probe pixel reads the backdrop grey.
                return eventually(
                    [&] { return tessella.client.grab(tessella.window).at(probeX, probeY) == backgroundGrey; });
            }};
}

// 3000x2000 is fitted to 1024x682, a grid of 32 x 21 cells.
SoakDrop largePicture(const TempDir& dir) {
    const std::string path = dir.file("large.jpg");
    writePicture(path, 3000, 2000, 3, [](int x, int y) {
        return std::array<unsigned char, 4>{static_cast<unsigned char>(x / 12), static_cast<unsigned char>(y / 8), 128,
                                            255};
    });
    return pictureDrop(path, 1024, 672);
}

SoakDrop smallPicture(const TempDir& dir) {
    const std::string path = dir.file("small.png");
    writeSolidPicture(path, 352, 64, {250, 200, 40});
    return pictureDrop(path, 352, 64);
}

std::vector<SoakDrop> badFiles(const TempDir& dir) {
    // notes.png is text, truncated.png is half a PNG, huge.png is a header only and folder.png is
    // a directory. missing.png is never made.
    writeTextFile(dir.file("notes.png"), "not a picture\n");
    writeSolidPicture(dir.file("truncated.png"), 256, 256, {1, 2, 3});
    truncateFile(dir.file("truncated.png"), 0.5);
    writePngHeaderClaiming(dir.file("huge.png"), 100000, 100000, 6);
    std::filesystem::create_directory(dir.file("folder.png"));
    std::vector<SoakDrop> drops;
    for (const char* name : {"notes.png", "truncated.png", "huge.png", "folder.png", "missing.png"}) {
        drops.push_back(badDrop(dir.file(name)));
    }
    return drops;
}

// Large, bad, small, bad, and again; the bad files take turns. Each drop changes
// what the window shows, so seeing it means a frame ran after the drop.
std::vector<SoakDrop> soakCycle(const TempDir& dir) {
    const SoakDrop large = largePicture(dir), small = smallPicture(dir);
    const std::vector<SoakDrop> bad = badFiles(dir);
    std::vector<SoakDrop> cycle;
    // Each k adds four drops, so five bad files give a cycle of 20. The pair bad[k], bad[(k + 1) %
    // 5] puts every bad file once after the large picture and once after the small one, with the
    // last pair wrapping round to bad[0].
    for (std::size_t k = 0; k < bad.size(); ++k) {
        cycle.insert(cycle.end(), {large, bad[k], small, bad[(k + 1) % bad.size()]});
    }
    return cycle;
}

} // namespace

// Half-open range [first, last). It needs first < last, since the maximum of an empty range would
// be dereferenced.
long SoakFigures::highestBetween(std::size_t first, std::size_t last) const {
    return *std::max_element(resident.begin() + static_cast<std::ptrdiff_t>(first),
                             resident.begin() + static_cast<std::ptrdiff_t>(last));
}

std::ostream& operator<<(std::ostream& out, const SoakFigures& figures) {
    const std::size_t drops = figures.resident.size();
    // resident[k - 1] is the memory after the k-th drop. With 1000 drops this prints 100 to 900,
    // and the thousandth figure appears in the summary as the end.
    for (std::size_t k = 100; k < drops; k += 100) {
        out << "after " << k << " drops: " << figures.resident[k - 1] << " kB\n";
    }
    return out << drops << " drops; resident memory after the first large picture " << figures.afterFirstLarge()
               << " kB, at the end " << figures.atEnd() << " kB (" << figures.atEnd() - figures.afterFirstLarge()
               << " kB more), highest " << figures.highest() << " kB (first half " << figures.highestInFirstHalf()
               << " kB, second half " << figures.highestInSecondHalf() << " kB)\n";
}

bool memoryStayedBounded(const SoakFigures& figures) {
    // Both must hold: the end stays within 32 MB of the first large picture (a start of 50000 kB
    // allows up to 82768 kB), and no peak in the second half rises more than 2 MB above the first
    // half's.
    return figures.atEnd() <= figures.afterFirstLarge() + soakMarginKilobytes &&
           figures.highestInSecondHalf() <= figures.highestInFirstHalf() + lateGrowthKilobytes;
}

SoakFigures soak(Tessella& tessella, const TempDir& dir, int drops) {
    const std::vector<SoakDrop> cycle = soakCycle(dir);
    SoakFigures figures;
    for (int k = 0; k < drops; ++k) {
        // The drops repeat the cycle: with 20 entries, drop 21 is the large picture again.
        const SoakDrop& drop = cycle[static_cast<std::size_t>(k) % cycle.size()];
        // A drop that the target did not finish, or whose change never showed, stops the soak with
        // its 1-based number.
        if (!tessella.client.drop(tessella.window, {drop.path}) || !drop.shown(tessella)) {
            throw std::runtime_error("drop " + std::to_string(k + 1) + " (" + drop.path + ") did not show");
        }
        // Measured only after the drop shows, so each figure includes that drop's work.
        figures.resident.push_back(residentKilobytes(tessella.process.pid()));
    }
    return figures;
}
