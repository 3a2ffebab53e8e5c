/*
 * Starts the real program on an Xvfb of its own and drops files on its window through an XDND
 * client, timing what the user would notice. Each run builds a fresh WindowedRun, so every
 * measurement begins from the start screen of a new program and display. hangRows drops a PICT
 * file that hangs the decoder, then presses Escape while the helper still runs, timing both
 * XdndFinished and the program's exit. pictureDropRows drops 100 small PNGs and, in alternating
 * runs, the last of them alone, timing XdndFinished and the first frame showing the last picture's
 * mosaic. benchmarkDrops joins the median rows into one table.
 */
#include "sections.h"

#include "measure.h"
#include "report.h"
#include "reliability/window_checks.h"

#include <X11/keysym.h>

#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// Each hang run starts its own Xvfb and program; the median of three is the middle value.
constexpr int hangRuns = 3;
constexpr int pictureRuns = 5;
// Whatever the files, the drag source hears back at once, and Escape ends the
// program at once, even while a helper hangs.
constexpr double finishedTargetMilliseconds = 100.0;
// Escape must end the program within 200 ms, even with a helper stuck on the hanging file.
constexpr double exitTargetMilliseconds = 200.0;

// Picture k for k below 100 gets red k, so the dropped pictures also differ from each other.
constexpr int droppedPictures = 100;
constexpr int pictureSide = 64;
// The last picture, the one shown; the others' green differs from it.
constexpr Rgb lastColour{40, 160, 220};
constexpr Rgb otherColour{0, 100, 200};
// How closely the mosaic's first frame is timed.
constexpr auto mosaicPoll = 1ms;
// This is the longest wait for the last picture's mosaic; the 30 s exit timeout below bounds the
// wait for the program to end.
constexpr auto mosaicTimeout = 60s;
constexpr auto exitTimeout = 30s;

// The real program on an Xvfb of its own, showing its start screen; both end with it.
struct WindowedRun {
    // Throwing here keeps every measurement from starting before the window is ready.
    WindowedRun() {
        if (!tessella.showsFirstFrame()) {
            throw std::runtime_error("the program shows no start screen");
        }
    }

    // Member order matters: the Xvfb starts first and the program last, so destruction ends the
    // program before its display.
    std::unique_ptr<xharness::Xvfb> xvfb = xharness::Xvfb::start();
    TempDir logs;
    Tessella tessella{*xvfb, logs};
};

// Drops the files; gives the time from XdndDrop to the drag source hearing XdndFinished.
double dropToFinished(Tessella& tessella, const std::vector<std::string>& paths) {
    // A drop the window never finished raises an error instead of yielding a time.
    if (!tessella.client.drop(tessella.window, paths)) {
        throw std::runtime_error("the window did not finish a drop of " + std::to_string(paths.size()) + " files");
    }
    const xharness::Client::DropTimes times = tessella.client.lastDropTimes();
    return milliseconds(times.finished - times.dropSent);
}

void endCleanly(Tessella& tessella) {
    // An empty status means the program was still running after Escape.
    const auto status = endWithEscape(tessella);
    if (!status || !status->succeeded()) {
        throw std::runtime_error("the program did not end well on Escape (" +
                                 (status ? status->describe() : std::string("still running")) + ")");
    }
}

struct HangFigures {
    double finished = 0;
    double exit = 0;
    xharness::ExitStatus status;
};

// A file that hangs the decoder dropped, then Escape while its helper still runs.
HangFigures hangRun(const std::string& hangingFile) {
    WindowedRun run;
    Tessella& tessella = run.tessella;
    // Only stderr lines written after this point count, so an earlier run's log cannot be mistaken
    // for one from this run.
    const LogSince err(tessella.stderrPath);
    HangFigures figures;
    figures.finished = dropToFinished(tessella, {hangingFile});
    // This polls until the program has a decoder helper child, so Escape surely lands while the
    // hang is in progress.
    if (!eventually([&] { return helperProcesses(tessella.process.pid()) > 0; })) {
        throw std::runtime_error("no decoder helper started for " + hangingFile);
    }
    const auto escaped = Clock::now();
    tessella.client.pressKey(tessella.window, XK_Escape);
    // The status is empty when the program has not ended within 30 s.
    const auto status = tessella.process.waitFor(exitTimeout);
    if (!status) {
        throw std::runtime_error("the program did not end on Escape during the hang");
    }
    figures.exit = millisecondsSince(escaped);
    figures.status = *status;
    // Had the hang ended first, the program would have logged why the file failed.
    if (!err.lines().empty()) {
        throw std::runtime_error("the hang ended before Escape: " + err.lines().front());
    }
    return figures;
}

std::vector<Row> hangRows() {
    const TempDir folder;
    const std::string hangingFile = folder.file("x.pct");
    writeTextAsPict(hangingFile);
    std::vector<double> finished, exits;
    int cleanExits = 0;
    for (int run = 0; run < hangRuns; ++run) {
        const HangFigures figures = hangRun(hangingFile);
        finished.push_back(figures.finished);
        exits.push_back(figures.exit);
        // A succeeded status adds one; a non-zero exit adds nothing.
        cleanExits += figures.status.succeeded();
    }
    const double finishedMedian = median(finished), exitMedian = median(exits);
    const std::string runs = std::to_string(hangRuns);
    return {{"x.pct (hangs the decoder) drop -> XdndFinished ms", fixed(finishedMedian, 1), "", "",
             "<= " + fixed(finishedTargetMilliseconds, 0) + " ms", finishedMedian <= finishedTargetMilliseconds},
            {"Escape during the hang -> program ended ms", fixed(exitMedian, 1), "", "",
             "<= " + fixed(exitTargetMilliseconds, 0) + " ms", exitMedian <= exitTargetMilliseconds},
            {"Escape during the hang: runs ending with status 0", std::to_string(cleanExits) + " of " + runs, "", "",
             runs + " of " + runs, cleanExits == hangRuns}};
}

struct PictureDropFigures {
    double finished = 0;
    double shown = 0;
};

// Drops the pictures, the last of them shown, and times the window's first frame of its mosaic.
PictureDropFigures pictureDropRun(const std::vector<std::string>& paths) {
    WindowedRun run;
    Tessella& tessella = run.tessella;
    PictureDropFigures figures;
    figures.finished = dropToFinished(tessella, paths);
    // Cells are cellSide pixels across, so each 64-pixel picture gives pictureSide / cellSide
    // columns and rows of lastColour.
    const Mosaic mosaic{pictureSide / cellSide, pictureSide / cellSide, lastColour};
    Clock::time_point shown;
    // shown is set after every check, so on success it holds the time just after the check that
    // matched; the 1 ms poll bounds how late that is.
    const bool showed = eventually(
        [&] {
            const bool now = showsMosaicNow(tessella, mosaic);
            shown = Clock::now();
            return now;
        },
        mosaicTimeout, mosaicPoll);
    if (!showed) {
        throw std::runtime_error("the window never showed the last picture of a drop of " +
                                 std::to_string(paths.size()));
    }
    // The time counts from dropSent, so it includes the drop hand-off as well as decoding and
    // drawing.
    figures.shown = milliseconds(shown - tessella.client.lastDropTimes().dropSent);
    endCleanly(tessella);
    return figures;
}

std::vector<Row> pictureDropRows() {
    const TempDir folder;
    std::vector<std::string> pictures;
    for (int k = 1; k <= droppedPictures; ++k) {
        pictures.push_back(folder.file("picture-" + std::to_string(k) + ".png"));
        const Rgb colour = k == droppedPictures ? lastColour
                                                : Rgb{static_cast<unsigned char>(k), otherColour.g, otherColour.b};
        writeSolidPicture(pictures.back(), pictureSide, pictureSide, colour);
    }
    // Both drops end with the same last picture, so a single Mosaic check serves both.
    const std::vector<std::vector<std::string>> drops{pictures, {pictures.back()}};
    std::vector<std::vector<double>> finished(drops.size()), shown(drops.size());
    // The drops take turns, so that a busy spell on a shared machine falls on both alike.
    for (int run = 0; run < pictureRuns; ++run) {
        for (std::size_t d = 0; d < drops.size(); ++d) {
            const PictureDropFigures figures = pictureDropRun(drops[d]);
            finished[d].push_back(figures.finished);
            shown[d].push_back(figures.shown);
        }
    }
    // Index 0 is the 100-picture drop and index 1 the last picture alone; each median comes from
    // five runs.
    const double manyShown = median(shown[0]), oneShown = median(shown[1]);
    const double manyFinished = median(finished[0]), oneFinished = median(finished[1]);
    const std::string label = std::to_string(droppedPictures) + " " + std::to_string(pictureSide) + "x" +
                              std::to_string(pictureSide) + " PNGs in one drop vs the last alone";
    // Only the XdndFinished row carries a target: the many-picture drop must still be answered
    // within 100 ms.
    return {{label + ": drop -> mosaic shown ms", fixed(manyShown, 1), fixed(oneShown, 1),
             ratioText(manyShown / oneShown)},
            {label + ": drop -> XdndFinished ms", fixed(manyFinished, 1), fixed(oneFinished, 1),
             ratioText(manyFinished / oneFinished), "<= " + fixed(finishedTargetMilliseconds, 0) + " ms",
             manyFinished <= finishedTargetMilliseconds}};
}

} // namespace

void benchmarkDrops(const TestPictures&) {
    std::vector<Row> rows = hangRows();
    const std::vector<Row> pictureRows = pictureDropRows();
    rows.insert(rows.end(), pictureRows.begin(), pictureRows.end());
    printTable("Drops: the real program's window under a private Xvfb, dropped on by our XDND client (median of " +
                   std::to_string(hangRuns) + " runs for the hang, " + std::to_string(pictureRuns) +
                   " for the pictures, each with its own Xvfb and program; the mosaic polled every " +
                   std::to_string(mosaicPoll.count()) + " ms)",
               rows);
}
