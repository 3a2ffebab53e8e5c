#include "sections.h"

#include "detail/ofRenderer.h"
#include "measure.h"
#include "ofApp.h"
#include "report.h"
#include "xharness.h"

#include <csignal>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int windowSide = static_cast<int>(fitLimit); // the grid of the fitted square picture fills it
constexpr std::size_t warmupFrames = 30;
// The picture is dropped in this frame's update, after the window has shown frames
// without it, as a user's drop comes; the timed frames all show its mosaic.
constexpr std::size_t dropFrame = 10;
static_assert(dropFrame < warmupFrames);
constexpr std::size_t timedFrames = 400;
constexpr auto settleTime = 1s;
constexpr auto samplingTime = 5s;
constexpr double frameRatioTarget = 2.0;
constexpr double frameMillisecondsTarget = 8.0;
constexpr double cpuPercentTarget = 25.0;

struct FrameLog {
    std::vector<Clock::time_point> updates;
    Clock::time_point dropFrameDrawn; // when the frame of the drop started drawing
    int cells = 0;                    // shown in the last timed frame
};

// The program's app with the start of every update noted; unpaced, so the time
// from one update to the next is one whole frame: update, clear, draw and swap.
// The kit leaves a frame that draws what the window already shows undrawn; with
// `repaint` every frame is drawn and swapped anyway, which is the cost of a frame
// whose picture changes.
class TimedApp : public ofApp {
public:
    TimedApp(std::string picture, bool repaint, FrameLog& log)
        : picture(std::move(picture)), repaint(repaint), log(log) {}

    void setup() override {
        enterProgramBundle();
        ofApp::setup();
        ofSetFrameRate(0);
        ofSetVerticalSync(false);
    }

    void update() override {
        log.updates.push_back(Clock::now());
        if (log.updates.size() > warmupFrames + timedFrames) {
            std::raise(SIGTERM);
            return;
        }
        if (repaint) {
            ofkit::detail::markDamaged();
        }
        if (log.updates.size() == dropFrame + 1 && !picture.empty()) {
            dragEvent(ofDragInfo{{picture}, {}});
        }
        ofApp::update();
        log.cells = gridColumns * gridRows;
    }

    void draw() override {
        if (log.updates.size() == dropFrame + 1) {
            log.dropFrameDrawn = Clock::now();
        }
        ofApp::draw();
    }

private:
    std::string picture;
    bool repaint;
    FrameLog& log;
};

struct FrameTimes {
    double dropFrame = 0; // from the start of its draw to the next update: drawing, swap and events
    std::vector<double> timed;
};

// Frame times of a child run, which must have shown the given number of cells.
FrameTimes frameMilliseconds(const xharness::Xvfb& xvfb, const std::string& picture, int cells, bool repaint) {
    std::istringstream out(
        runSelf({"--child", "frame", picture, repaint ? "repaint" : "keep"}, {"DISPLAY=" + xvfb.display(), "WAYLAND_DISPLAY="}));
    int cellsShown = -1;
    FrameTimes times;
    out >> cellsShown >> times.dropFrame;
    times.timed.assign(std::istream_iterator<double>(out), {});
    if (cellsShown != cells || times.timed.size() != timedFrames) {
        throw std::runtime_error("frame child showed " + std::to_string(cellsShown) + " cells in " +
                                 std::to_string(times.timed.size()) + " frames");
    }
    return times;
}

double cpuPercentOver(pid_t pid, std::chrono::seconds span) {
    const double before = cpuSeconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    return (cpuSeconds(pid) - before) / (millisecondsSince(start) / 1000.0) * 100.0;
}

struct ProgramCpu {
    double idle = 0;
    double mosaic = 0;
};

bool showsWholeGrid(xharness::Client& client, Window window) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        const xharness::Client::Size size = client.windowSize(window);
        if (size.width == windowSide && size.height == windowSide) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The real program at its own 60 frames per second: first with nothing dropped, then
// showing the mosaic of a picture dropped by XDND.
ProgramCpu programCpu(const xharness::Xvfb& xvfb, const std::string& picture) {
    const TempDir logs;
    xharness::Process program({.argv = {programExecutable},
                               .environment = {"DISPLAY=" + xvfb.display(), "WAYLAND_DISPLAY="},
                               .stdoutPath = logs.file("stdout"),
                               .stderrPath = logs.file("stderr")});
    xharness::Client client(xvfb.display());
    const Window window = client.findWindowByPid(program.pid(), 10s);
    if (window == 0) {
        throw std::runtime_error("the program shows no window");
    }
    std::this_thread::sleep_for(settleTime);
    ProgramCpu cpu;
    cpu.idle = cpuPercentOver(program.pid(), samplingTime);
    if (!client.drop(window, {picture}) || !showsWholeGrid(client, window)) {
        throw std::runtime_error("the program shows no mosaic of " + picture);
    }
    std::this_thread::sleep_for(settleTime);
    cpu.mosaic = cpuPercentOver(program.pid(), samplingTime);
    program.sendSignal(SIGTERM);
    program.waitFor(10s);
    return cpu;
}

} // namespace

int frameChild(const std::vector<std::string>& arguments) {
    if (arguments.size() != 2) {
        throw std::invalid_argument("frame child takes <picture, or - for none> <repaint|keep>");
    }
    FrameLog log;
    log.updates.reserve(warmupFrames + timedFrames + 1);
    ofSetupOpenGL(windowSide, windowSide, OF_WINDOW);
    ofRunApp(std::make_unique<TimedApp>(arguments[0] == "-" ? "" : arguments[0], arguments[1] == "repaint", log));
    std::cout << log.cells << "\n" << milliseconds(log.updates[dropFrame + 1] - log.dropFrameDrawn) << "\n";
    for (std::size_t k = warmupFrames; k + 1 < log.updates.size(); ++k) {
        std::cout << milliseconds(log.updates[k + 1] - log.updates[k]) << "\n";
    }
    return 0;
}

void benchmarkFrame(const TestPictures& pictures) {
    const auto xvfb = xharness::Xvfb::start();
    constexpr int cells = (windowSide / blockSide) * (windowSide / blockSide);
    const FrameTimes fullRun = frameMilliseconds(*xvfb, pictures.square, cells, false);
    const FrameTimes emptyRun = frameMilliseconds(*xvfb, "-", 0, false);
    const std::vector<double>& full = fullRun.timed;
    const std::vector<double>& empty = emptyRun.timed;
    const double repaintedFull = median(frameMilliseconds(*xvfb, pictures.square, cells, true).timed);
    const double repaintedEmpty = median(frameMilliseconds(*xvfb, "-", 0, true).timed);
    const ProgramCpu cpu = programCpu(*xvfb, pictures.square);

    const double fullMedian = median(full), emptyMedian = median(empty);
    const double fullP99 = percentile(full, 0.99), emptyP99 = percentile(empty, 0.99);
    const double medianRatio = fullMedian / emptyMedian;
    const std::string frame = std::to_string(cells) + "-cell frame";
    const std::vector<Row> rows{
        {frame + " median ms vs empty frame", fixed(fullMedian, 2), fixed(emptyMedian, 2), ratioText(medianRatio),
         "<= " + ratioText(frameRatioTarget), medianRatio <= frameRatioTarget},
        {frame + " median ms", fixed(fullMedian, 2), "", "", "< " + fixed(frameMillisecondsTarget, 0) + " ms",
         fullMedian < frameMillisecondsTarget},
        {frame + " p99 ms vs empty frame", fixed(fullP99, 2), fixed(emptyP99, 2), ratioText(fullP99 / emptyP99)},
        {frame + " drawn every frame, median ms vs empty frame drawn", fixed(repaintedFull, 2),
         fixed(repaintedEmpty, 2), ratioText(repaintedFull / repaintedEmpty)},
        {"first frame after the drop, draw to next update ms vs empty frame drawn", fixed(fullRun.dropFrame, 2),
         fixed(repaintedEmpty, 2), ratioText(fullRun.dropFrame / repaintedEmpty)},
        {"program CPU % of a core at 60 fps, mosaic vs nothing dropped", fixed(cpu.mosaic, 1), fixed(cpu.idle, 1),
         ratioText(cpu.mosaic / cpu.idle), "< " + fixed(cpuPercentTarget, 0) + "%", cpu.mosaic < cpuPercentTarget},
    };
    printTable("Frame: " + std::to_string(windowSide) + "x" + std::to_string(windowSide) + " window under Xvfb, " +
                   std::to_string(timedFrames) + " unpaced frames each; CPU sampled over " +
                   std::to_string(samplingTime.count()) + " s",
               rows);
}
