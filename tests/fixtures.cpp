/*
 * Builds files for tests on disk: a temp folder removed with its contents when destroyed, pictures
 * drawn through FreeImage, and hand-made or edited PNG, JPEG, DDS, PSD, HEIF and JPEG XL bytes,
 * several claiming sizes their data does not hold. The PNG editors share appendPngChunk, which
 * rebuilds each chunk's length and CRC, and expect input that starts with a signature and IHDR.
 * Two readers of /proc let tests find a process's children and tell whether one runs as the fork
 * server.
 */
#include "fixtures.h"

#include "../decoder/protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

TempDir::TempDir() {
    // mkdtemp swaps the trailing XXXXXX for a unique suffix in place, so the string's own buffer
    // receives the name of the folder it creates.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessella-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot make a temp folder");
    }
    root = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is simply left.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

void writePicture(const std::string& path, int w, int h, int channels,
                  const std::function<std::array<unsigned char, 4>(int x, int y)>& colourAt, int saveFlags) {
    Bitmap bitmap(FreeImage_Allocate(w, h, 8 * channels));
    static constexpr int order[] = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE, FI_RGBA_ALPHA};
    for (int y = 0; y < h; ++y) {
        // FreeImage keeps rows bottom up, so the picture's top row, y = 0, goes to the last
        // scanline, h - 1.
        BYTE* row = FreeImage_GetScanLine(bitmap.get(), h - 1 - y);
        for (int x = 0; x < w; ++x) {
            const std::array<unsigned char, 4> colour = colourAt(x, y);
            for (int channel = 0; channel < channels; ++channel) {
                // order turns the colour's red, green, blue, alpha index into FreeImage's byte
                // position within a pixel, which depends on the platform; a grey picture takes
                // only the first entry.
                row[x * channels + (channels == 1 ? 0 : order[channel])] = colour[channel];
            }
        }
    }
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(path.c_str());
    // A format that cannot store this many bits per pixel but takes float RGB is handed a float
    // copy instead.
    if (!FreeImage_FIFSupportsExportBPP(format, 8 * channels) && FreeImage_FIFSupportsExportType(format, FIT_RGBF)) {
        bitmap.reset(FreeImage_ConvertToRGBF(bitmap.get()));
    }
    if (!FreeImage_Save(format, bitmap.get(), path.c_str(), saveFlags)) {
        throw std::runtime_error("cannot write " + path);
    }
}

void writeSolidPicture(const std::string& path, int w, int h, Rgb colour) {
    writePicture(path, w, h, 3, [&](int, int) {
        return std::array<unsigned char, 4>{colour.r, colour.g, colour.b, 255};
    });
}

void writeTextFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string caseName(const std::string& text) {
    std::string name;
    for (const char c : text) {
        // Letters, digits and underscores stay; each run of other characters becomes one
        // underscore, and none is added after an underscore already there: "a b-c" gives "a_b_c",
        // "a_ b" gives "a_b".
        const bool kept = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
        if (kept) {
            name += c;
        } else if (name.empty() || name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file; a file that cannot be opened gives no bytes.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

void appendBigEndian32(Bytes& bytes, std::uint32_t value) {
    // Most significant byte first: 0x01020304 appends 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<unsigned char>(value >> shift));
    }
}

// A PNG's signature and its IHDR chunk, which comes first.
constexpr std::size_t signatureAndHeader = 8 + 25;

// Length, type, data and the CRC of type and data, as PNG lays out a chunk.
void appendPngChunk(Bytes& png, const std::string& type, const Bytes& data) {
    appendBigEndian32(png, static_cast<std::uint32_t>(data.size()));
    // The CRC covers type and data but not the length, so those two are gathered first.
    Bytes checked(type.begin(), type.end());
    checked.insert(checked.end(), data.begin(), data.end());
    png.insert(png.end(), checked.begin(), checked.end());
    appendBigEndian32(png, FreeImage_ZLibCRC32(0, checked.data(), static_cast<DWORD>(checked.size())));
}

} // namespace

void writePngHeaderClaiming(const std::string& path, int w, int h, int colourType) {
    Bytes png(pngSignature.begin(), pngSignature.end());
    Bytes header;
    appendBigEndian32(header, static_cast<std::uint32_t>(w));
    appendBigEndian32(header, static_cast<std::uint32_t>(h));
    // Bit depth, colour type, compression, filter, interlace.
    header.insert(header.end(), {8, static_cast<unsigned char>(colourType), 0, 0, 0});
    appendPngChunk(png, "IHDR", header);
    // The IDAT is empty, so the file claims w x h pixels without holding any.
    appendPngChunk(png, "IDAT", {});
    appendPngChunk(png, "IEND", {});
    writeBytes(path, png);
}

Bytes withPngColourProfile(const Bytes& png, const Bytes& profile) {
    // Keeps the signature and IHDR, then puts the new iCCP straight after them, ahead of the pixel
    // data as PNG requires.
    Bytes edited(png.begin(), png.begin() + signatureAndHeader);
    if (!profile.empty()) {
        Bytes data = {'i', 'c', 'c', 0, 0}; // name, its terminator, zlib
        // Room for zlib's worst case, which stays under the input plus a thousandth plus a small
        // constant; the buffer is then cut to the compressed length.
        Bytes packed(profile.size() + profile.size() / 1000 + 64);
        packed.resize(FreeImage_ZLibCompress(packed.data(), static_cast<DWORD>(packed.size()),
                                             const_cast<BYTE*>(profile.data()), static_cast<DWORD>(profile.size())));
        data.insert(data.end(), packed.begin(), packed.end());
        appendPngChunk(edited, "iCCP", data);
    }
    // Copies every later chunk whole, each 12 bytes of length, type and CRC plus its data (IEND is
    // 12), except old iCCP chunks, so at most the new profile remains; an empty profile only
    // removes one.
    for (std::size_t at = signatureAndHeader; at + 12 <= png.size();) {
        const std::size_t size = 12 + (std::size_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]);
        if (std::string(png.begin() + at + 4, png.begin() + at + 8) != "iCCP") {
            edited.insert(edited.end(), png.begin() + at, png.begin() + at + size);
        }
        at += size;
    }
    return edited;
}

Bytes savedToMemory(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap, int flags) {
    FIMEMORY* memory = FreeImage_OpenMemory();
    FreeImage_SaveToMemory(format, bitmap, memory, flags);
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    // Copied out before CloseMemory, which frees the buffer AcquireMemory pointed into.
    Bytes bytes(data, data + size);
    FreeImage_CloseMemory(memory);
    return bytes;
}

Bytes withPngChunk(const Bytes& png, const std::string& type, const Bytes& data) {
    // The new chunk goes right after IHDR, ahead of every chunk of the original.
    Bytes edited(png.begin(), png.begin() + signatureAndHeader);
    appendPngChunk(edited, type, data);
    edited.insert(edited.end(), png.begin() + signatureAndHeader, png.end());
    return edited;
}

Bytes colourProfileOf(const std::string& path) {
    // FIF_LOAD_NOPIXELS reads the header and metadata, which carry the profile, without decoding
    // pixels.
    const Bitmap bitmap(FreeImage_Load(FreeImage_GetFileType(path.c_str()), path.c_str(), FIF_LOAD_NOPIXELS));
    const FIICCPROFILE* profile = bitmap ? FreeImage_GetICCProfile(bitmap.get()) : nullptr;
    if (!profile || profile->size <= 0) {
        return {};
    }
    const auto* data = static_cast<const unsigned char*>(profile->data);
    return {data, data + profile->size};
}

void writeJpegClaiming(const std::string& path, int w, int h, bool progressive) {
    FIBITMAP* bitmap = FreeImage_Allocate(16, 16, 24);
    // A real 16 x 16 JPEG is written first; only its frame header's size is then rewritten, so the
    // file claims w x h while its data stays 16 x 16.
    const bool saved = FreeImage_Save(FIF_JPEG, bitmap, path.c_str(), progressive ? JPEG_PROGRESSIVE : 0);
    FreeImage_Unload(bitmap);
    Bytes jpeg = readBytes(path);
    const unsigned char frameMarker = progressive ? 0xc2 : 0xc0;
    // Segments after the start marker: 0xff, marker, 16-bit length including itself.
    for (std::size_t at = 2; saved && at + 9 <= jpeg.size();) {
        const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
        if (jpeg[at + 1] == frameMarker) {
            // Precision, then height and width, big-endian.
            jpeg[at + 5] = static_cast<unsigned char>(h >> 8);
            jpeg[at + 6] = static_cast<unsigned char>(h & 0xff);
            jpeg[at + 7] = static_cast<unsigned char>(w >> 8);
            jpeg[at + 8] = static_cast<unsigned char>(w & 0xff);
            writeBytes(path, jpeg);
            return;
        }
        // The length counts itself but not the 2 marker bytes.
        at += 2 + length;
    }
    // Also reached when the first save failed, since the loop then never runs.
    throw std::runtime_error("no frame header to rewrite in " + path);
}

void writeJpegMarkersWithScans(const std::string& path, int scans) {
    // Start of image; SOF2: length 11, precision 8, 16 x 16, one component.
    Bytes jpeg{0xff, 0xd8, 0xff, 0xc2, 0, 11, 8, 0, 16, 0, 16, 1, 1, 0x11, 0};
    // Each scan adds 11 bytes: 3 scans make 15 + 33 + 2 = 50 bytes in all.
    for (int scan = 0; scan < scans; ++scan) {
        // SOS: length 8, one component, its tables, spectral range, approximation; a byte of data.
        jpeg.insert(jpeg.end(), {0xff, 0xda, 0, 8, 1, 1, 0, 0, 63, 0, 0x2a});
    }
    jpeg.insert(jpeg.end(), {0xff, 0xd9});
    writeBytes(path, jpeg);
}

void appendLittle32(std::vector<unsigned char>& bytes, std::uint32_t value) {
    // Least significant byte first, the reverse of appendBigEndian32.
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<unsigned char>(value >> shift));
    }
}

void writeDdsBomb(const std::string& path) {
    std::vector<unsigned char> bytes = {'D', 'D', 'S', ' '};
    for (const std::uint32_t field : {124u, 0x100Fu, 40000u, 40000u, 160000u, 0u, 0u}) {
        appendLittle32(bytes, field);
    }
    bytes.resize(bytes.size() + 11 * 4);
    for (const std::uint32_t field : {32u, 0x41u, 0u, 32u, 0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) {
        appendLittle32(bytes, field);
    }
    appendLittle32(bytes, 0x1000);
    // 4 + 28 + 44 + 32 + 4 = 112 bytes so far; the rest up to 128 is zeros.
    bytes.resize(128);
    writeBytes(path, bytes);
}

void writeTextAsPict(const std::string& path) { writeTextFile(path, "not a picture at all\n"); }

void writePsdThatCrashesFreeImage(const std::string& path) {
    writeBytes(path,
               {0x38, 0x42, 0x50, 0x53, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                0x2d, 0x00, 0x00, 0x00, 0x46, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x43});
}

Bytes heifClaiming(const Bytes& heif, std::uint32_t w, std::uint32_t h) {
    Bytes claiming = heif;
    Bytes size;
    appendBigEndian32(size, w);
    appendBigEndian32(size, h);
    // ispe: the box type, then version and flags (4 bytes), the width and the height.
    constexpr std::array<unsigned char, 4> ispe{'i', 's', 'p', 'e'};
    // Every ispe match is rewritten, searching on past its type so none is visited twice; the heif
    // passed in is left unchanged.
    for (auto at = claiming.begin();
         (at = std::search(at, claiming.end(), ispe.begin(), ispe.end())) != claiming.end(); at += ispe.size()) {
        // Type, version and flags, width and height take 16 bytes, so a match nearer the end is
        // skipped; at + 8 lands on the width.
        if (claiming.end() - at >= 16) {
            std::copy(size.begin(), size.end(), at + 8);
        }
    }
    return claiming;
}

namespace {

// JPEG XL's bit order: each field's lowest bit first, bytes filled from their lowest bit.
class BitWriter {
public:
    void write(std::uint32_t value, int count) {
        // Fields fill each byte from bit 0: from empty, write(2, 2) then write(1, 1) give the byte
        // 0x06.
        for (int bit = 0; bit < count; ++bit, ++used) {
            if (used % 8 == 0) {
                bytes.push_back(0);
            }
            bytes.back() = static_cast<unsigned char>(bytes.back() | ((value >> bit) & 1u) << (used % 8));
        }
    }
    // A side of more than 8192 pixels: the third of the four sizes a side may be coded in.
    void writeLargeSide(std::uint32_t side) {
        // Selector 2, then side - 1 in 18 bits, so sides up to 262144 fit.
        write(2, 2);
        write(side - 1, 18);
    }

    std::vector<unsigned char> bytes;

private:
    int used = 0;
};

} // namespace

void writeJxlClaiming(const std::string& path, int w, int h) {
    BitWriter header;
    header.write(0xFF, 8); // the codestream's signature
    header.write(0x0A, 8);
    header.write(0, 1); // not a small size
    header.writeLargeSide(static_cast<std::uint32_t>(h));
    header.write(0, 3); // no fixed ratio: the width follows
    header.writeLargeSide(static_cast<std::uint32_t>(w));
    header.write(1, 1); // all the picture's metadata as default
    header.bytes.resize(header.bytes.size() + 16);
    writeBytes(path, header.bytes);
}

std::vector<std::string> childProcesses(const std::string& pid) {
    // The children file lists, space separated, the ids of the main thread's child processes; a
    // process that is gone gives an empty list.
    std::ifstream listed("/proc/" + pid + "/task/" + pid + "/children");
    return {std::istream_iterator<std::string>(listed), std::istream_iterator<std::string>()};
}

bool isForkServer(const std::string& pid) {
    std::ifstream file("/proc/" + pid + "/cmdline");
    const std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // cmdline separates arguments with NUL bytes and ends with one, so NULs on both sides find
    // serverMode only as a whole argument after the program name.
    return command.find('\0' + std::string(decoder::protocol::serverMode) + '\0') != std::string::npos;
}
