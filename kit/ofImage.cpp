// Pictures from files: opening a file once and keeping it open, and asking the
// decoder helper (decoder/protocol.h) about it: its header at load time, so a bad
// file reports before the picture is used, its pixels when they are first needed, at
// the size they are needed. Pixels the picture already holds are rescaled here, by FreeImage's bicubic
// filter: they are our own. Every failure is logged with its reason. The texture is
// the renderer's.
#include "ofImage.h"

#include "../decoder/bitmap.h"
#include "detail/ofDecoderClient.h"
#include "detail/ofPaths.h"
#include "detail/ofPictureLoads.h"
#include "detail/ofRenderer.h"
#include "detail/ofWindow.h"
#include "ofLog.h"

#include <FreeImage.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ofkit::detail {

// A file opened at load time. The helpers read it from its start through
// descriptors of their own, so copies of a picture can share it.
struct OpenFile {
    explicit OpenFile(int descriptor) : descriptor(descriptor) {}
    ~OpenFile() { close(descriptor); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int descriptor;
    struct stat checked {}; // as it was when its header was checked
    std::string name;       // without its folder: some formats are known only by their extension
};

} // namespace ofkit::detail

namespace {

using ofkit::detail::OpenFile;
using ofkit::detail::PictureLoad;
using ofkit::detail::requestDescriptors;
using ofkit::detail::tooManyFilesOpen;

namespace protocol = decoder::protocol;

using decoder::Bitmap;

// Every picture of a drop holds its file open until it is decoded or dropped, so a
// large drop can reach the soft limit on open files; the hard limit is the real one.
bool raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Takes `count` descriptors and gives them back: whether they could all be had now,
// whichever numbers are in use, in a few calls.
bool canTakeDescriptors(int count) {
    std::vector<int> taken{open("/dev/null", O_RDONLY | O_CLOEXEC)};
    while (taken.front() >= 0 && std::ssize(taken) < count) {
        const int copy = fcntl(taken.front(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            break;
        }
        taken.push_back(copy);
    }
    const bool enough = taken.front() >= 0 && std::ssize(taken) == count;
    for (const int descriptor : taken) {
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
    return enough;
}

// Whether `count` more descriptors can be opened, under the soft limit raised to the
// hard one if it is what stands in the way.
bool descriptorsFree(int count) {
    return canTakeDescriptors(count) || (raiseOpenFileLimit() && canTakeDescriptors(count));
}

// O_NONBLOCK: opening a FIFO would block until a writer comes; it is refused by
// fstat right after.
int openForReading(const std::string& path) { return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }

std::string openFailure(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return "no such file";
    case EACCES:
    case EPERM: return "permission denied";
    case EMFILE:
    case ENFILE: return std::string(tooManyFilesOpen);
    default: return std::generic_category().message(error);
    }
}

// A write changes the file's modification time (its change time also moves when
// the name is only removed or replaced, which leaves the bytes as they were).
bool sameFile(const struct stat& before, const struct stat& now) {
    return before.st_ino == now.st_ino && before.st_size == now.st_size &&
           before.st_mtim.tv_sec == now.st_mtim.tv_sec && before.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

std::string reasonOf(const protocol::Reply& reply) {
    return std::string(reply.messageLength > 0 ? protocol::messageOf(reply) : protocol::notDecoded);
}

// FreeImage's last message on the picture (a JPEG cut short, a PNG's bad checksum), or
// how its colours were shown.
void logDecoderNote(const protocol::Reply& reply) {
    const std::string note(protocol::noteOf(reply));
    if (protocol::isNotice(note)) {
        ofLog(OF_LOG_NOTICE, "ofImage", note);
    } else if (!note.empty()) {
        ofLogWarning("ofImage", note);
    }
}

void logRescaleFailure(int w, int h) {
    ofLogError("ofImage", "resize(): couldn't rescale to " + std::to_string(w) + "x" + std::to_string(h));
}

// Set for good once a picture fails for want of open files.
bool ranOutOfFiles = false;

void logLoadFailure(const std::string& path, const std::string& reason) {
    ranOutOfFiles = ranOutOfFiles || reason == tooManyFilesOpen;
    ofLogError("ofImage", "loadImage(): couldn't load image from \"" + path + "\"");
    ofLogError("ofImage", "loadImage(): " + reason);
}

// Opens a non-empty regular file into `opened`; why not, otherwise.
std::string openedFile(const std::string& path, std::shared_ptr<const OpenFile>& opened) {
    const int descriptor = openForReading(path);
    if (descriptor < 0) {
        return openFailure(errno);
    }
    auto file = std::make_shared<OpenFile>(descriptor);
    if (fstat(descriptor, &file->checked) != 0 || !S_ISREG(file->checked.st_mode)) {
        return S_ISDIR(file->checked.st_mode) ? "a folder, not a file" : "not a regular file";
    }
    if (file->checked.st_size == 0) {
        return "an empty file";
    }
    file->name = std::filesystem::path(path).filename().string();
    opened = std::move(file);
    return {};
}

} // namespace

namespace ofkit::detail {

// A picture's header asked for (or its file refused at once), until its answer is
// taken. Kept in the load order until then, so failures are logged in that order.
struct PictureLoad {
    std::string path;
    std::shared_ptr<const OpenFile> file;
    std::string refused;               // why the file was refused before any header was asked for
    std::unique_ptr<DecoderCall> call; // started when a processor is free for it
    bool settled = false;
    int width = 0, height = 0, channels = 0; // a header answered well
    std::string failure;                     // why it failed, as logged

    bool answered() const { return !refused.empty() || (call && call->answered()); }

    // Closes the file for a newer picture: this one then fails for want of it, never
    // reopening it. A header already asked for is still answered, and a failure it
    // reports is the one logged.
    void giveUpFile() {
        file.reset();
        if (!call) {
            refused = tooManyFilesOpen;
        }
    }

    // Logs what the answer says; a failure leaves nothing to take but its reason. A
    // header stopped because the program ends is no failure of the file.
    void settle() {
        settled = true;
        if (!refused.empty()) {
            fail(refused);
            return;
        }
        const DecoderAnswer header = std::exchange(call, nullptr)->takeAnswer();
        logDecoderNote(header.reply);
        const bool shown = header.reply.outcome == protocol::Outcome::done && header.reply.width > 0 &&
                           header.reply.height > 0;
        if (!shown) {
            file.reset();
            if (!header.programEnding) {
                fail(reasonOf(header.reply));
            }
            return;
        }
        if (!file) {
            fail(std::string(tooManyFilesOpen));
            return;
        }
        width = static_cast<int>(header.reply.width);
        height = static_cast<int>(header.reply.height);
        channels = static_cast<int>(header.reply.channels);
    }

    void fail(const std::string& reason) {
        failure = reason;
        logLoadFailure(path, reason);
    }
};

namespace {

// helpersAtOnce for this machine's processors and memory, read once.
std::size_t machineHelpers() {
    static const std::size_t count = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGE_SIZE);
        const std::uint64_t memory = pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : 0;
        return helpersAtOnce(std::max(1u, std::thread::hardware_concurrency()), memory);
    }();
    return count;
}

// The headers asked for, in load order, read by as many helpers at once as the
// machine takes (machineHelpers), a decode counted among them.
class LoadQueue {
public:
    // A copy of the program made by fork (a worker, a death test) starts with no loads:
    // those it inherited are the program's to finish, their answers its own.
    void leaveInheritedLoads() {
        if (owner != getpid()) {
            pending.clear();
            owner = getpid();
        }
    }

    void add(std::shared_ptr<PictureLoad> load) {
        if (pending.empty() && load->answered()) {
            load->settle();
            return;
        }
        pending.push_back(std::move(load));
        startWhatFits();
    }

    // Settles the loads in order, up to and including `last` (every one when null).
    void settleThrough(const PictureLoad* last) {
        while (!pending.empty()) {
            const std::shared_ptr<PictureLoad> front = pending.front();
            while (!front->answered()) {
                startWhatFits();
                awaitAnyCall(running());
            }
            pending.pop_front();
            front->settle();
            if (front.get() == last) {
                return;
            }
        }
    }

    // Waits for the headers being read until `count` descriptors are free; false when
    // none is left to wait for and they are not.
    bool awaitFreeDescriptors(int count) {
        while (!descriptorsFree(count)) {
            const std::vector<DecoderCall*> calls = running();
            if (calls.empty()) {
                return false;
            }
            awaitAnyCall(calls);
        }
        return true;
    }

    // Waits for the headers being read until one more helper fits beside them.
    void awaitRoomForHelper() {
        for (std::vector<DecoderCall*> calls = running(); calls.size() >= machineHelpers(); calls = running()) {
            awaitAnyCall(calls);
        }
    }

    // Room for one more file and a request on it, so no request fails for want of
    // descriptors: the headers being read are waited for first, then the oldest
    // pictures still waiting for theirs give up their files (of a drop, the last
    // picture is the one shown). False when even that leaves too few.
    bool makeRoomForFile() {
        while (!awaitFreeDescriptors(1 + requestDescriptors()) && !programEnding()) {
            const auto holder =
                std::find_if(pending.begin(), pending.end(), [](const auto& load) { return load->file != nullptr; });
            if (holder == pending.end()) {
                return false;
            }
            (*holder)->giveUpFile();
        }
        return true;
    }

private:
    std::vector<DecoderCall*> running() const {
        std::vector<DecoderCall*> calls;
        for (const auto& load : pending) {
            if (load->call && !load->call->answered()) {
                calls.push_back(load->call.get());
            }
        }
        return calls;
    }

    void startWhatFits() {
        std::size_t busy = running().size();
        for (const auto& load : pending) {
            if (busy >= machineHelpers()) {
                return;
            }
            if (!load->call && load->refused.empty()) {
                // A second header at once only while a request's worth stays free.
                if (busy > 0 && !descriptorsFree(requestDescriptors())) {
                    return;
                }
                load->call = std::make_unique<DecoderCall>(
                    DecoderRequest{protocol::headerRequest, load->file->descriptor, load->file->name});
                busy += load->call->answered() ? 0 : 1;
            }
        }
    }

    std::deque<std::shared_ptr<PictureLoad>> pending;
    pid_t owner = getpid();
};

LoadQueue& loadQueue() {
    static LoadQueue queue;
    queue.leaveInheritedLoads();
    return queue;
}

} // namespace

std::size_t helpersAtOnce(std::size_t processors, std::uint64_t memoryBytes) {
    const std::uint64_t helperLimit = std::uint64_t{protocol::memoryLimitMB} << 20;
    return std::max<std::size_t>(1, std::min<std::uint64_t>(processors, memoryBytes / 2 / helperLimit));
}

void settlePictureLoads() { loadQueue().settleThrough(nullptr); }

bool picturesRanOutOfFiles() { return ranOutOfFiles; }

} // namespace ofkit::detail

void ofImage::clear() {
    pixels.clear();
    pixels.shrink_to_fit();
    file.reset();
    loading.reset();
    loadFailure.clear();
    width = height = channels = 0;
    texture.release();
}

void ofImage::settleHeader() const {
    if (!loading) {
        return;
    }
    if (!loading->settled) {
        ofkit::detail::loadQueue().settleThrough(loading.get());
    }
    const std::shared_ptr<PictureLoad> load = std::exchange(loading, nullptr);
    loadFailure = load->failure;
    if (load->settled && load->file) {
        file = load->file;
        width = load->width;
        height = load->height;
        channels = load->channels;
    }
}

void ofImage::decodePending() {
    settleHeader();
    if (file) {
        decode(width, height);
    }
}

unsigned char* ofImage::getPixels() {
    decodePending();
    return pixels.data();
}

void ofImage::draw(float x, float y) { draw(x, y, getWidth(), getHeight()); }

void ofImage::draw(float x, float y, float w, float h) {
    decodePending();
    if (pixels.empty()) {
        if (!std::exchange(emptyDrawReported, true)) {
            ofLogWarning("ofGLRenderer", "drawing an unallocated texture");
        }
        return;
    }
    if (!ofkit::detail::hasContext()) {
        return;
    }
    if (!texture.isLoaded()) {
        texture.upload(pixels.data(), width, height, channels);
    }
    ofkit::detail::drawTexture(texture, x, y, w, h);
}

// Opens the file once, for the header and the decode, keeping descriptors free for
// the requests on it. A refusal waits for the loads before it to be logged first.
bool ofImage::loadImage(const std::string& name) {
    clear();
    emptyDrawReported = false;
    const ofkit::detail::PicturePath resolved = ofkit::detail::resolvePictureName(name);
    path = resolved.path;
    auto load = std::make_shared<PictureLoad>();
    load->path = path;
    if (!resolved.problem.empty()) {
        load->refused = resolved.problem;
    } else if (!ofkit::detail::loadQueue().makeRoomForFile()) {
        load->refused = tooManyFilesOpen;
    } else {
        load->refused = openedFile(path, load->file);
    }
    const bool opened = load->refused.empty();
    loading = load;
    ofkit::detail::loadQueue().add(std::move(load));
    return opened;
}

// Decodes the kept file straight to w x h, so only the pixels shown come back. The header checks hold only for the bytes they read, so a file written
// to since is refused. The pixels are copied once out of the helper's read-only
// mapping: getPixels hands them out writable, and copies of a picture own theirs.
void ofImage::decode(int w, int h) {
    std::shared_ptr<const OpenFile> kept = std::exchange(file, nullptr);
    struct stat now {};
    if (fstat(kept->descriptor, &now) != 0 || !sameFile(kept->checked, now)) {
        failDecode("the file changed after its header was checked");
        return;
    }
    const std::size_t shownPixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h); // under the limit
    ofkit::detail::loadQueue().awaitRoomForHelper();
    ofkit::detail::loadQueue().awaitFreeDescriptors(requestDescriptors()); // short still: the request says so
    const ofkit::detail::DecoderAnswer decoded =
        ofkit::detail::askDecoder({protocol::decodeRequest, kept->descriptor, kept->name, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), shownPixels * protocol::maxChannels});
    kept.reset(); // read: closed unless a copy of the picture still needs it
    logDecoderNote(decoded.reply);
    if (decoded.reply.outcome != protocol::Outcome::done) {
        if (decoded.programEnding) {
            clear();
        } else {
            failDecode(reasonOf(decoded.reply));
        }
        return;
    }
    pixels.assign(decoded.pixels.data(), decoded.pixels.data() + decoded.pixels.size());
    width = static_cast<int>(decoded.reply.width);
    height = static_cast<int>(decoded.reply.height);
    channels = static_cast<int>(decoded.reply.channels);
}

void ofImage::failDecode(const std::string& reason) {
    logLoadFailure(path, reason);
    clear();
    loadFailure = reason;
}

void ofImage::resize(int w, int h) {
    settleHeader();
    if (w <= 0 || h <= 0) {
        clear();
        return;
    }
    if (width == 0 || (w == width && h == height)) {
        return;
    }
    if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > protocol::maxPixels) {
        ofLogError("ofImage", "resize(): " + protocol::overLimit(w, h));
        return;
    }
    if (file) {
        decode(w, h);
        return;
    }
    // The filter treats each byte of a pixel alike, so red-first order survives as is.
    const unsigned bpp = static_cast<unsigned>(channels) * 8;
    const Bitmap source(
        FreeImage_ConvertFromRawBits(pixels.data(), width, height, width * channels, bpp, 0, 0, 0, TRUE));
    const Bitmap scaled(source ? FreeImage_Rescale(source.get(), w, h, FILTER_BICUBIC) : nullptr);
    if (!scaled) {
        logRescaleFailure(w, h);
        return;
    }
    // A fresh buffer: after a downscale the old one would hold on to its larger size.
    Pixels resized(static_cast<std::size_t>(w * h * channels)); // under the limit: no overflow
    FreeImage_ConvertToRawBits(resized.data(), scaled.get(), w * channels, bpp, 0, 0, 0, TRUE);
    pixels = std::move(resized);
    width = w;
    height = h;
    texture.release(); // it shows the old pixels
}
