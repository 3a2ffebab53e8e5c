/*
 * Measures how fast, and with how much memory, a dropped picture becomes a mosaic's block means.
 * Three paths are compared: the program's own, a plain FreeImage decode-and-rescale, and libvips
 * when it was found. Each measurement runs in a fresh child process through runSelf with "--child
 * intake", and intakeChild is the child's entry. The child either runs one named path on one
 * picture or runs the program's drop of several files, then prints space-separated numbers that
 * the parent reads back. benchmarkIntake compares the paths against an accurate decode, a drop of
 * copies against a drop of one, and each format against command-line tools, then prints one table.
 */
#include "sections.h"

#include "detail/ofDecoderClient.h"
#include "detail/ofPictureLoads.h"
#include "measure.h"
#include "ofApp.h"
#include "report.h"
#include "xharness.h"

#ifdef TESSELLA_BENCH_VIPS
#include <vips/vips.h>
#endif

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

// Each path runs in seven fresh processes, and its figure is the median, the fourth of the seven
// sorted values.
constexpr int runsPerPath = 7;
// On the targeted pictures, ours must take at most 0.3 of the naive path's time.
constexpr double intakeRatioTarget = 0.3;
constexpr double peakTargetMiB = 64.0;
// A drop of several copies of one large PNG against a drop of one: only the picture
// shown is decoded, the others cost a header read each.
constexpr int dropCopies = 4;
constexpr int runsPerDrop = 3;
constexpr double copiesTarget = 1.2;
// 9000 by 6000 pixels, so a full decode of each copy would be large enough to show in both time
// and peak.
constexpr PictureSize copiesPicture{9000, 6000};
// Where set, the decoder helper of another build (the one before a change) is measured
// beside this build's, in the same run.
constexpr const char* beforeDecoderVariable = "TESSELLA_BENCH_BEFORE_DECODER";
// Each external tool and each run of ours in a format case is measured three times, and the median
// is kept.
constexpr int runsPerTool = 3;

using Intake = std::function<BlockMeans(const std::string& picture)>;

// Brings a fresh process to idle, ready for the drop, and returns the drop's work.
struct IntakePath {
    // The name is also the child's argument that selects this path.
    std::string name;
    // start runs in the child before the timer, so setup is left out of the drop's time.
    std::function<Intake()> start;
};

// Cell k's mean red, green and blue land at rgb[3k], rgb[3k+1] and rgb[3k+2].
BlockMeans meansOfApp(const ofApp& app) {
    BlockMeans means{app.gridColumns, app.gridRows, {}};
    for (int k = 0; k < app.gridColumns * app.gridRows; ++k) {
        means.rgb.insert(means.rgb.end(), {app.meanRed[k], app.meanGreen[k], app.meanBlue[k]});
    }
    return means;
}

// The program's setup, and the headers of its own pictures settled as its first frame
// settles them: a picture is dropped on a window that shows its start screen.
void setUpAsTheWindowDoes(ofApp& app) {
    app.setup();
    // Both steps run before measureOneDrop starts its clock, so settling the app's own pictures
    // does not count against the drop.
    ofkit::detail::settlePictureLoads();
}

// The program's own path: its drop handler, then the first frame's update.
Intake startOurs() {
    // A set but empty variable counts as unset; the parent relies on this when it passes the
    // variable emptied to run this build's helper.
    if (const char* before = std::getenv(beforeDecoderVariable); before != nullptr && *before != '\0') {
        ofkit::detail::setDecoderExecutable(before);
    }
    enterProgramBundle();
    // A shared_ptr lets the returned std::function, which must be copyable, own the app.
    auto app = std::make_shared<ofApp>();
    setUpAsTheWindowDoes(*app);
    // The measured work is the drop handler followed by one update, with the means then read from
    // the app.
    return [app](const std::string& picture) {
        app->dragEvent(ofDragInfo{{picture}, {}});
        app->update();
        return meansOfApp(*app);
    };
}

// A plain loop over a 24-bit FreeImage bitmap (rows bottom-up, BGR in memory).
BlockMeans meansOfBitmap(FIBITMAP* bitmap) {
    constexpr int bytesPerPixel = 3;
    // Any depth other than 24 bits per pixel is refused rather than misread.
    if (FreeImage_GetBPP(bitmap) != 8 * bytesPerPixel) {
        throw std::runtime_error("expected a 24-bit picture");
    }
    const int width = static_cast<int>(FreeImage_GetWidth(bitmap));
    const int height = static_cast<int>(FreeImage_GetHeight(bitmap));
    // Only whole blocks count: any pixels right of columns*blockSide or below rows*blockSide are
    // never read.
    BlockMeans means{width / blockSide, height / blockSide, {}};
    means.rgb.assign(static_cast<std::size_t>(means.columns * means.rows * BlockMeans::channels), 0.0f);
    for (int y = 0; y < means.rows * blockSide; ++y) {
        // FreeImage rows run bottom-up, so the row y pixels from the top is scanline height-1-y.
        const BYTE* line = FreeImage_GetScanLine(bitmap, height - 1 - y);
        for (int x = 0; x < means.columns * blockSide; ++x) {
            const int cellIndex = (y / blockSide) * means.columns + x / blockSide;
            float* cell = &means.rgb[static_cast<std::size_t>(cellIndex * BlockMeans::channels)];
            // FI_RGBA_RED and its two siblings give each channel's byte offset within the pixel,
            // so the sums come out in RGB order whatever the memory order.
            cell[0] += line[x * bytesPerPixel + FI_RGBA_RED];
            cell[1] += line[x * bytesPerPixel + FI_RGBA_GREEN];
            cell[2] += line[x * bytesPerPixel + FI_RGBA_BLUE];
        }
    }
    // Each cell summed blockSide² pixels, so dividing by that turns the sums into means.
    for (float& sum : means.rgb) {
        sum /= static_cast<float>(blockSide * blockSide);
    }
    return means;
}

// Full decode, bicubic rescale to the fitted size, block means.
BlockMeans freeImageIntake(const std::string& picture, int loadFlags) {
    const Bitmap decoded(FreeImage_Load(FreeImage_GetFileType(picture.c_str()), picture.c_str(), loadFlags));
    if (!decoded) {
        throw std::runtime_error("FreeImage cannot load " + picture);
    }
    const PictureSize fitted = fittedSize(static_cast<float>(FreeImage_GetWidth(decoded.get())),
                                          static_cast<float>(FreeImage_GetHeight(decoded.get())));
    // The rescale goes from the full decode to the fitted size with a bicubic filter, then
    // meansOfBitmap averages the blocks.
    const Bitmap scaled(FreeImage_Rescale(decoded.get(), fitted.width, fitted.height, FILTER_BICUBIC));
    return meansOfBitmap(scaled.get());
}

Intake startNaive() {
    // JPEG_DEFAULT is FreeImage's ordinary JPEG decode; benchmarkIntake uses JPEG_ACCURATE for the
    // reference means.
    return [](const std::string& picture) { return freeImageIntake(picture, JPEG_DEFAULT); };
}

#ifdef TESSELLA_BENCH_VIPS
struct VipsUnref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsHandle = std::unique_ptr<VipsImage, VipsUnref>;

// The exception carries libvips's accumulated error text.
[[noreturn]] void failVips() { throw std::runtime_error(std::string("libvips: ") + vips_error_buffer()); }

// Runs one operation that makes an image, owning the image it made.
template <typename Operation>
VipsHandle made(Operation operation) {
    VipsImage* out = nullptr;
    // libvips operations return non-zero on failure; on success the handle takes ownership of the
    // image.
    if (operation(&out) != 0) {
        failVips();
    }
    return VipsHandle(out);
}

// Shrink-on-load thumbnail at the fitted size, cut to whole blocks, shrunk by the block side.
BlockMeans vipsIntake(const std::string& picture) {
    // This image is used only for its width and height.
    const VipsHandle header(vips_image_new_from_file(picture.c_str(), nullptr));
    if (!header) {
        failVips();
    }
    const PictureSize fitted = fittedSize(static_cast<float>(vips_image_get_width(header.get())),
                                          static_cast<float>(vips_image_get_height(header.get())));
    BlockMeans means{fitted.width / blockSide, fitted.height / blockSide, {}};
    const VipsHandle thumbnail = made([&](VipsImage** out) {
        // VIPS_SIZE_FORCE makes the thumbnail exactly the fitted width and height.
        return vips_thumbnail(picture.c_str(), out, fitted.width, "height", fitted.height, "size", VIPS_SIZE_FORCE,
                              nullptr);
    });
    const VipsHandle grid = made([&](VipsImage** out) {
        // The cut starts at the top-left corner, so the same whole blocks as meansOfBitmap's
        // remain.
        return vips_extract_area(thumbnail.get(), out, 0, 0, means.columns * blockSide, means.rows * blockSide,
                                 nullptr);
    });
    // Shrinking by blockSide in both directions averages each block into one pixel, which makes a
    // grid of cell means.
    const VipsHandle shrunk =
        made([&](VipsImage** out) { return vips_shrink(grid.get(), out, blockSide, blockSide, nullptr); });
    std::size_t size = 0;
    // The buffer is released with g_free, and size is its length in bytes.
    const std::unique_ptr<void, decltype(&g_free)> bytes(vips_image_write_to_memory(shrunk.get(), &size), g_free);
    if (!bytes) {
        failVips();
    }
    const auto* levels = static_cast<const unsigned char*>(bytes.get());
    // Each byte becomes one float level, in the same interleaved RGB order as the other paths.
    means.rgb.assign(levels, levels + size);
    return means;
}

Intake startVips() {
    // VIPS_INIT returns non-zero when libvips cannot start.
    if (VIPS_INIT("tessella_bench") != 0) {
        throw std::runtime_error("libvips does not start");
    }
    return vipsIntake;
}
#endif

// The list is built once; ours stays first because comparisonRows takes the first entry as ours.
const std::vector<IntakePath>& intakePaths() {
    static const std::vector<IntakePath> paths{
        {"ours", startOurs},
        {"naive", startNaive},
#ifdef TESSELLA_BENCH_VIPS
        {"libvips", startVips},
#endif
    };
    return paths;
}

struct IntakeRun {
    double milliseconds = 0;
    double peakMiB = 0;
    BlockMeans means;
};

// The largest decoder helper's peak resident set: helpers run one at a time, so the
// drop's peak is the program's plus this.
double largestHelperMiB() {
    rusage helpers{};
    getrusage(RUSAGE_CHILDREN, &helpers);
    // On Linux, ru_maxrss is in kilobytes, so dividing by 1024 gives MiB.
    return static_cast<double>(helpers.ru_maxrss) / 1024.0;
}

// Child side: idle, then one drop; prints milliseconds, peak above idle (with the
// helper's) and the means.
std::string measureOneDrop(const IntakePath& path, const std::string& picture) {
    const Intake intake = path.start();
    const double idleMiB = residentMiB();
    // When the reset fails, the peak is the whole process's, and idle is not subtracted from it.
    const bool peakReset = resetPeakResident();
    const auto start = Clock::now();
    const BlockMeans means = intake(picture);
    const double milliseconds = millisecondsSince(start);
    // For example, 50 MiB idle, a 90 MiB peak and a 30 MiB helper give 40 + 30 = 70 MiB.
    const double peakMiB = peakResidentMiB() - (peakReset ? idleMiB : 0.0) + largestHelperMiB();
    std::ostringstream out;
    // The fields are milliseconds, peak, columns, rows, then 3 × columns × rows levels; parseRun
    // reads them in this order.
    out << milliseconds << ' ' << peakMiB << ' ' << means.columns << ' ' << means.rows;
    for (const float level : means.rgb) {
        out << ' ' << level;
    }
    return out.str();
}

IntakeRun parseRun(const std::string& text) {
    std::istringstream in(text);
    IntakeRun run;
    in >> run.milliseconds >> run.peakMiB >> run.means.columns >> run.means.rows;
    // The level count follows the columns and rows just read.
    run.means.rgb.resize(static_cast<std::size_t>(run.means.columns * run.means.rows * BlockMeans::channels));
    for (float& level : run.means.rgb) {
        in >> level;
    }
    // Short or unreadable output leaves the stream failed, and the first 80 characters are shown
    // in the error.
    if (!in) {
        throw std::runtime_error("unreadable intake run: " + text.substr(0, 80));
    }
    return run;
}

struct PathFigures {
    std::string name;
    double milliseconds = 0;
    double peakMiB = 0;
    MeanDifference accuracy;
};

// The paths take turns, run after run, so that a busy spell on a shared machine
// falls on all of them alike.
std::vector<PathFigures> measurePaths(const std::string& picture, const BlockMeans& accurate) {
    const std::vector<IntakePath>& paths = intakePaths();
    std::vector<std::vector<IntakeRun>> runs(paths.size());
    for (int run = 0; run < runsPerPath; ++run) {
        // The paths take turns within each run, and every entry is a new child process.
        for (std::size_t p = 0; p < paths.size(); ++p) {
            runs[p].push_back(parseRun(runSelf({"--child", "intake", paths[p].name, picture})));
        }
    }
    std::vector<PathFigures> figures;
    for (std::size_t p = 0; p < paths.size(); ++p) {
        std::vector<double> times, peaks;
        for (const IntakeRun& run : runs[p]) {
            times.push_back(run.milliseconds);
            peaks.push_back(run.peakMiB);
        }
        // Times and peaks are medians, while accuracy comes from the last run's means.
        figures.push_back({paths[p].name, median(times), median(peaks), difference(runs[p].back().means, accurate)});
    }
    return figures;
}

// Ours against each other path; the targets bind for the large picture only.
std::vector<Row> comparisonRows(const std::string& label, const std::vector<PathFigures>& figures, bool targeted) {
    const PathFigures& ours = figures.front(); // the list of paths starts with ours
    const std::vector<PathFigures> others(figures.begin() + 1, figures.end());
    std::vector<Row> rows;
    for (const PathFigures& other : others) {
        // A ratio below 1 means ours is faster; for example, 300 ms against 1200 ms gives 0.25,
        // which meets the naive target.
        const double ratio = ours.milliseconds / other.milliseconds;
        const bool againstNaive = other.name == "naive";
        Row row{label + " drop->frame ms vs " + other.name, fixed(ours.milliseconds, 1), fixed(other.milliseconds, 1),
                ratioText(ratio)};
        if (targeted) {
            // Against naive the ratio must be at most 0.3; against any other path, ours must be
            // strictly faster.
            row.target = againstNaive ? "<= " + ratioText(intakeRatioTarget) : "< 1.00x";
            row.met = againstNaive ? ratio <= intakeRatioTarget : ratio < 1.0;
        }
        rows.push_back(row);
    }
    for (const PathFigures& other : others) {
        rows.push_back({label + " peak MiB above idle vs " + other.name, fixed(ours.peakMiB, 1),
                        fixed(other.peakMiB, 1), ratioText(ours.peakMiB / other.peakMiB)});
    }
    if (targeted) {
        rows.push_back({label + " peak MiB above idle", fixed(ours.peakMiB, 1), "", "",
                        "<= " + fixed(peakTargetMiB, 0) + " MiB", ours.peakMiB <= peakTargetMiB});
    }
    // Ours is listed here as well, so its own accuracy against the accurate decode appears.
    for (const PathFigures& path : figures) {
        rows.push_back({label + " " + path.name + " block-mean diff max/mean",
                        fixed(path.accuracy.max, 2) + " / " + fixed(path.accuracy.mean, 3), "accurate decode"});
    }
    return rows;
}

// Wall-clock milliseconds of a command run to its end, its output dropped; negative
// when it cannot be run or fails.
double runToolMilliseconds(const std::vector<std::string>& argv) {
    // Any exception while starting the tool, such as a missing executable, yields -1.
    try {
        const auto start = Clock::now();
        xharness::Process tool({.argv = argv, .stdoutPath = "/dev/null", .stderrPath = "/dev/null"});
        // An empty status means the tool ran past 300 s, which also yields -1.
        const auto status = tool.waitFor(std::chrono::seconds(300));
        return status && status->succeeded() ? millisecondsSince(start) : -1.0;
    } catch (const std::exception&) {
        return -1.0;
    }
}

// Child side: the program's drop of the paths; prints milliseconds, its peak above idle
// and the largest decoder helper's peak.
std::string measureProgramDrop(const std::vector<std::string>& paths) {
    enterProgramBundle();
    ofApp app;
    // The app is set up before the clock starts, as in measureOneDrop.
    setUpAsTheWindowDoes(app);
    const double idleMiB = residentMiB();
    const bool peakReset = resetPeakResident();
    const auto start = Clock::now();
    // All the paths arrive in one drag event, as a single drop of several files would.
    app.dragEvent(ofDragInfo{paths, {}});
    app.update();
    const double milliseconds = millisecondsSince(start);
    std::ostringstream out;
    // The helper's peak is printed separately, and measureDrops adds it to the program's.
    out << milliseconds << ' ' << peakResidentMiB() - (peakReset ? idleMiB : 0.0) << ' ' << largestHelperMiB();
    return out.str();
}

struct DropFigures {
    double milliseconds = 0;
    double peakMiB = 0; // the program's above idle plus the largest helper's: helpers run one at a time
};

std::vector<DropFigures> measureDrops(const std::vector<std::vector<std::string>>& drops) {
    std::vector<std::vector<double>> times(drops.size()), peaks(drops.size());
    // The drops take turns within each run, so a busy spell falls on both alike.
    for (int run = 0; run < runsPerDrop; ++run) {
        for (std::size_t d = 0; d < drops.size(); ++d) {
            std::vector<std::string> arguments{"--child", "intake", "drop"};
            arguments.insert(arguments.end(), drops[d].begin(), drops[d].end());
            std::istringstream in(runSelf(arguments));
            double milliseconds = 0, programMiB = 0, helperMiB = 0;
            // A missing or unreadable number in the child's output raises an error.
            if (!(in >> milliseconds >> programMiB >> helperMiB)) {
                throw std::runtime_error("unreadable drop run");
            }
            times[d].push_back(milliseconds);
            peaks[d].push_back(programMiB + helperMiB);
        }
    }
    std::vector<DropFigures> figures;
    for (std::size_t d = 0; d < drops.size(); ++d) {
        figures.push_back({median(times[d]), median(peaks[d])});
    }
    return figures;
}

// ImageMagick writes text chunks after the pixels, as in users' files; without it the
// picture is FreeImage's, without text.
void writeAsImageMagickWould(const std::string& path, PictureSize size) {
    const std::string plain = path + ".plain.png";
    writePhotoLike(plain, size);
    // When convert fails or is absent, the plain file is renamed to path, so a picture exists
    // either way.
    if (runToolMilliseconds({"convert", plain, path}) < 0) {
        std::filesystem::rename(plain, path);
    }
    // After a rename, the plain file is already gone, and remove simply reports nothing removed.
    std::filesystem::remove(plain);
}

std::vector<Row> copiesRows() {
    TempDir folder;
    // The first copy is written once; the others are byte copies of it, so all four decode the
    // same.
    std::vector<std::string> copies{folder.file("png-1.png")};
    writeAsImageMagickWould(copies.front(), copiesPicture);
    for (int k = 2; k <= dropCopies; ++k) {
        copies.push_back(folder.file("png-" + std::to_string(k) + ".png"));
        std::filesystem::copy_file(copies.front(), copies.back());
    }
    // figures[0] is the four-copy drop, and figures[1] is the last copy alone.
    const std::vector<DropFigures> figures = measureDrops({copies, {copies.back()}});
    const std::string label = std::to_string(copiesPicture.width) + "x" + std::to_string(copiesPicture.height) +
                              " PNG drop of " + std::to_string(dropCopies) + " copies vs 1";
    // For example, 330 ms against 300 ms gives 1.10, which is within the 1.2 target.
    const double timeRatio = figures[0].milliseconds / figures[1].milliseconds;
    const double peakRatio = figures[0].peakMiB / figures[1].peakMiB;
    return {{label + " ms", fixed(figures[0].milliseconds, 1), fixed(figures[1].milliseconds, 1), ratioText(timeRatio),
             "<= " + ratioText(copiesTarget), timeRatio <= copiesTarget},
            {label + " peak MiB (program + helper)", fixed(figures[0].peakMiB, 1), fixed(figures[1].peakMiB, 1),
             ratioText(peakRatio), "<= " + ratioText(copiesTarget), peakRatio <= copiesTarget}};
}

// One format's picture dropped: our drop to the mosaic (with the helper before the
// change, where named) against the reference tools making a 1024-pixel thumbnail of it.
struct FormatCase {
    std::string label;
    std::string picture;
    bool jpeg;
    double vipsTarget; // our time over vipsthumbnail's; 0: none
    // This is our time over djpeg's, with 0 meaning no target, as for vipsTarget.
    double djpegTarget;
};

double medianOf(const std::function<double()>& measure, int runs) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        times.push_back(measure());
    }
    return median(times);
}

std::vector<Row> formatCaseRows(const FormatCase& c, const std::string& scratch) {
    const auto ours = [&](const std::vector<std::string>& environment) {
        // Only the child's milliseconds are kept from each run of the "ours" path.
        return medianOf([&] { return parseRun(runSelf({"--child", "intake", "ours", c.picture}, environment)).milliseconds; },
                        runsPerTool);
    };
    const auto tool = [&](const std::vector<std::string>& argv) {
        return medianOf([&] { return runToolMilliseconds(argv); }, runsPerTool);
    };
    // A child inherits this process's environment: the variable emptied, it runs this build's helper.
    const double now = ours({std::string(beforeDecoderVariable) + "="});
    std::vector<Row> rows{{c.label + " drop->mosaic ms", fixed(now, 1)}};
    // When the variable is set here, ours runs again with its value, which startOurs hands to
    // setDecoderExecutable.
    if (const char* before = std::getenv(beforeDecoderVariable)) {
        const double then = ours({std::string(beforeDecoderVariable) + "=" + before});
        rows.push_back({c.label + " vs before", fixed(now, 1), fixed(then, 1), ratioText(now / then)});
    }
    const auto against = [&](const std::string& name, double reference, double target) {
        // A negative reference means the tool failed or is missing, so the row shows "not run".
        if (reference <= 0) {
            rows.push_back({c.label + " vs " + name, fixed(now, 1), "not run"});
            return;
        }
        Row row{c.label + " vs " + name, fixed(now, 1), fixed(reference, 1), ratioText(now / reference)};
        // A target of 0 leaves the row without a target and unchecked.
        if (target > 0) {
            row.target = "<= " + ratioText(target);
            row.met = now / reference <= target;
        }
        rows.push_back(row);
    };
    if (c.jpeg) {
        // djpeg is run only for JPEG cases, decoding at a quarter scale.
        against("djpeg -scale 1/4", tool({"djpeg", "-scale", "1/4", "-outfile", "/dev/null", c.picture}), c.djpegTarget);
    }
    against("vipsthumbnail --size 1024", tool({"vipsthumbnail", "--size", "1024", "-o", scratch + "/%s.v", c.picture}),
            c.vipsTarget);
    // The ImageMagick comparison has no target and is shown for reference only.
    against("ImageMagick -thumbnail 1024", tool({"convert", c.picture, "-thumbnail", "1024x1024", "ppm:/dev/null"}), 0);
    return rows;
}

std::vector<Row> formatRows() {
    TempDir folder;
    const std::string baseline = folder.file("baseline-6000x4000.jpg"), progressive = folder.file("progressive.jpg");
    const std::string odd = folder.file("odd-6001x4001.jpg"), plainPng = folder.file("plain-9000x6000.png");
    const std::string textPng = folder.file("text-9000x6000.png"), tiff = folder.file("deep-4000x3000.tif");
    const std::string smallPng = folder.file("small-1024x768.png"), hugePng = folder.file("rgba-16384x8192.png");
    writePhotoLike(baseline, {6000, 4000});
    // A failed tool here leaves no file, and formatRows skips that case further down.
    runToolMilliseconds({"jpegtran", "-progressive", "-outfile", progressive, baseline});
    writePhotoLike(odd, {6001, 4001});
    writePhotoLike(plainPng, {9000, 6000});
    runToolMilliseconds({"convert", plainPng, textPng});
    const std::string tiffSource = folder.file("tiff-source.png");
    writePhotoLike(tiffSource, {4000, 3000});
    runToolMilliseconds({"convert", tiffSource, "-depth", "16", tiff});
    writePhotoLike(smallPng, {1024, 768});
    writeTranslucentGradient(hugePng, {16384, 8192});
    // For example, the baseline JPEG must take at most 0.6 of vipsthumbnail's time and at most 1.3
    // of djpeg's.
    const std::vector<FormatCase> cases{{"6000x4000 baseline JPEG", baseline, true, 0.6, 1.3},
                                        {"6000x4000 progressive JPEG", progressive, true, 0, 1.2},
                                        {"6001x4001 JPEG", odd, true, 0, 0},
                                        {"9000x6000 PNG, no text", plainPng, false, 0.8, 0},
                                        {"9000x6000 PNG by ImageMagick (text)", textPng, false, 0.8, 0},
                                        {"4000x3000 16-bit TIFF", tiff, false, 0.8, 0},
                                        {"1024x768 PNG", smallPng, false, 0, 0},
                                        {"16384x8192 RGBA PNG", hugePng, false, 0, 0}};
    std::vector<Row> rows;
    for (const FormatCase& c : cases) {
        // A case whose file was not made gets a single row and no measurement.
        if (!std::filesystem::exists(c.picture)) {
            rows.push_back({c.label, "not made (ImageMagick or jpegtran missing)"});
            continue;
        }
        const std::vector<Row> caseRows = formatCaseRows(c, folder.path().string());
        rows.insert(rows.end(), caseRows.begin(), caseRows.end());
    }
    // This extra run is only for peak memory; it inherits this process's environment, so a set
    // before variable selects that build's helper.
    const IntakeRun huge = parseRun(runSelf({"--child", "intake", "ours", hugePng}));
    rows.push_back({"16384x8192 RGBA PNG peak MiB (program above idle + helper)", fixed(huge.peakMiB, 1)});
    return rows;
}

} // namespace

int intakeChild(const std::vector<std::string>& arguments) {
    // "drop" is followed by the paths of one drop; any other call names a path and one picture.
    if (!arguments.empty() && arguments.front() == "drop") {
        std::cout << measureProgramDrop({arguments.begin() + 1, arguments.end()}) << "\n";
        return 0;
    }
    if (arguments.size() != 2) {
        throw std::invalid_argument("intake child takes <path name> <picture>");
    }
    for (const IntakePath& path : intakePaths()) {
        if (path.name == arguments[0]) {
            std::cout << measureOneDrop(path, arguments[1]) << "\n";
            return 0;
        }
    }
    // An unknown path name raises an error instead of printing nothing.
    throw std::invalid_argument("no intake path named " + arguments[0]);
}

void benchmarkIntake(const TestPictures& pictures) {
    struct Case {
        std::string label;
        // The reference into pictures is valid because pictures outlives the cases.
        const std::string& picture;
        bool targeted;
    };
    const std::vector<Case> cases{{"6000x4000 JPEG", pictures.large, true},
                                  {"6001x4001 JPEG", pictures.largeOdd, true},
                                  {"3000x2000 JPEG", pictures.medium, false}};
    std::vector<Row> rows;
    for (const Case& c : cases) {
        // The reference means come from FreeImage's accurate JPEG decode, run in this process.
        const BlockMeans accurate = freeImageIntake(c.picture, JPEG_ACCURATE);
        // Only the two large JPEGs are targeted; the 3000x2000 case is shown without targets.
        const std::vector<Row> caseRows = comparisonRows(c.label, measurePaths(c.picture, accurate), c.targeted);
        rows.insert(rows.end(), caseRows.begin(), caseRows.end());
    }
    const std::vector<Row> dropRows = copiesRows();
    rows.insert(rows.end(), dropRows.begin(), dropRows.end());
    const std::vector<Row> perFormat = formatRows();
    rows.insert(rows.end(), perFormat.begin(), perFormat.end());
#ifndef TESSELLA_BENCH_VIPS
    std::cout << "libvips not found at configure time (libvips-dev): its path is left out\n";
#endif
    printTable(
        "Intake: drop -> first mosaic frame (median of " + std::to_string(runsPerPath) +
            " fresh processes each, paths taking turns; peak = max resident set above the idle process, plus the "
            "largest decoder helper's)",
        rows);
}
