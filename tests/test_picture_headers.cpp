// GIF and JPEG 2000 headers read from the files' own bytes (gifHeader.h,
// jpeg2000Header.h) against FreeImage's whole decode, which the header request ran
// before: the same size and channels for every file our readers take, the same reply
// for every file they leave to FreeImage (truncated at any byte, odd blocks), and a
// claimed size over the limit refused at the header without a decode.
#include "decode.h"
#include "fastPaths.h"
#include "pictureBytes.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using decoder::protocol::Outcome;

Bytes fixture(const std::string& name) {
    std::ifstream file(std::string(TESSELLA_TEST_DATA) + "/headers/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// --- GIFs written here, block by block -----------------------------------------------------

struct Rgb {
    unsigned char red, green, blue;
};

std::vector<Rgb> greys(unsigned count) {
    std::vector<Rgb> table;
    for (unsigned i = 0; i < count; ++i) {
        table.push_back({static_cast<unsigned char>(i), static_cast<unsigned char>(i), static_cast<unsigned char>(i)});
    }
    return table;
}

const std::vector<Rgb> fourColours{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};

struct GifParts {
    unsigned width = 5, height = 4;
    std::optional<std::pair<unsigned, unsigned>> screen; // the frame's size when not given
    std::vector<Rgb> global = fourColours;               // none when empty
    std::vector<Rgb> local;                              // none when empty
    Bytes beforeFrame;                                   // extension blocks
    Bytes afterFrame;
    bool trailer = true;
};

// A graphic control extension: transparent index `index` when `transparent`.
Bytes graphicControl(bool transparent, unsigned char index, unsigned char size = 4) {
    Bytes block{0x21, 0xf9, size};
    const Bytes fields{static_cast<unsigned char>(transparent ? 1 : 0), 10, 0, index};
    for (unsigned i = 0; i < size; ++i) {
        block.push_back(i < fields.size() ? fields[i] : 0);
    }
    block.push_back(0);
    return block;
}

const Bytes comment{0x21, 0xfe, 3, 'a', 'b', 'c', 0};

void putLittle16(Bytes& bytes, unsigned value) {
    bytes.push_back(static_cast<unsigned char>(value & 0xff));
    bytes.push_back(static_cast<unsigned char>(value >> 8));
}

// The table's flags (size as a power of two) and its entries.
unsigned char putColourTable(Bytes& bytes, const std::vector<Rgb>& table) {
    if (table.empty()) {
        return 0;
    }
    unsigned power = 0;
    while ((2u << power) < table.size()) {
        ++power;
    }
    for (const Rgb& colour : table) {
        bytes.insert(bytes.end(), {colour.red, colour.green, colour.blue});
    }
    return static_cast<unsigned char>(0x80 | power);
}

Bytes gifFile(const GifParts& parts) {
    Bytes bytes{'G', 'I', 'F', '8', '9', 'a'};
    putLittle16(bytes, parts.screen ? parts.screen->first : parts.width);
    putLittle16(bytes, parts.screen ? parts.screen->second : parts.height);
    Bytes globalTable;
    bytes.insert(bytes.end(), {putColourTable(globalTable, parts.global), 0, 0});
    bytes.insert(bytes.end(), globalTable.begin(), globalTable.end());
    bytes.insert(bytes.end(), parts.beforeFrame.begin(), parts.beforeFrame.end());
    bytes.push_back(0x2c);
    putLittle16(bytes, 0);
    putLittle16(bytes, 0);
    putLittle16(bytes, parts.width);
    putLittle16(bytes, parts.height);
    Bytes localTable;
    bytes.push_back(putColourTable(localTable, parts.local));
    bytes.insert(bytes.end(), localTable.begin(), localTable.end());
    // Code size 2, then one sub-block: a clear code and the end code.
    bytes.insert(bytes.end(), {2, 1, 0x2c, 0});
    bytes.insert(bytes.end(), parts.afterFrame.begin(), parts.afterFrame.end());
    if (parts.trailer) {
        bytes.push_back(0x3b);
    }
    return bytes;
}

// --- The cases ------------------------------------------------------------------------------

struct HeaderCase {
    std::string name;
    std::function<Bytes()> file;
    bool read; // our reader takes it; else FreeImage decodes it as before
};

std::ostream& operator<<(std::ostream& out, const HeaderCase& c) { return out << c.name; }

HeaderCase committed(const std::string& name, const std::string& file, bool read = true) {
    return {name, [file] { return fixture(file); }, read};
}

// The fixture with one byte changed.
HeaderCase patched(const std::string& name, const std::string& file, std::size_t at, unsigned char value, bool read) {
    return {name,
            [=] {
                Bytes bytes = fixture(file);
                bytes.at(at) = value;
                return bytes;
            },
            read};
}

// The default GIF (5x4, four colours, no extensions) as `change` makes it.
Bytes gifWith(const std::function<void(GifParts&)>& change) {
    GifParts parts;
    change(parts);
    return gifFile(parts);
}

HeaderCase gif(const std::string& name, const std::function<void(GifParts&)>& change, bool read = true) {
    return {name, [change] { return gifWith(change); }, read};
}

Bytes joined(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<Rgb> withFirst(std::vector<Rgb> table, std::size_t count) {
    table.resize(count);
    return table;
}

const std::vector<HeaderCase> headerCases{
    committed("GifPlain", "gif-plain.gif"),
    committed("GifTransparent", "gif-transparent.gif"),
    committed("GifGreyRamp", "gif-grey-ramp.gif"),
    committed("GifInterlaced", "gif-interlaced.gif"),
    committed("GifFirstFrameSmallerAndOffset", "gif-offset.gif"),
    committed("GifAnimated", "gif-animated.gif"),
    // FreeImage's palette is 1, 4 or 8 bits by the table's size; a transparent index
    // counts up to one past the palette.
    gif("TwoColoursTransparentPastThePalette",
        [](GifParts& p) {
            p.global = withFirst(fourColours, 2);
            p.beforeFrame = graphicControl(true, 2);
        }),
    gif("TwoColoursTransparentFurther",
        [](GifParts& p) {
            p.global = withFirst(fourColours, 2);
            p.beforeFrame = graphicControl(true, 3);
        }),
    gif("SixteenGreysTransparent",
        [](GifParts& p) {
            p.global = greys(16);
            p.beforeFrame = graphicControl(true, 16);
        }),
    gif("SixteenGreysTransparentFurther",
        [](GifParts& p) {
            p.global = greys(16);
            p.beforeFrame = graphicControl(true, 17);
        }),
    gif("GreyRampTransparentStaysGrey",
        [](GifParts& p) {
            p.global = greys(256);
            p.beforeFrame = graphicControl(true, 3);
        }),
    gif("HalfGreyRampOverFreeImagesRamp", [](GifParts& p) { p.global = greys(128); }),
    gif("ReversedGreys",
        [](GifParts& p) {
            p.global = greys(256);
            std::reverse(p.global.begin(), p.global.end());
        }),
    gif("NoColourTable", [](GifParts& p) { p.global = {}; }),
    gif("LocalTableOverGlobal",
        [](GifParts& p) {
            p.global = greys(256);
            p.local = withFirst(fourColours, 2);
        }),
    gif("LocalGreyRamp", [](GifParts& p) { p.local = greys(256); }),
    gif("ScreenLargerThanFrame",
        [](GifParts& p) {
            p.screen = std::pair{300u, 200u};
        }),
    gif("TransparencyNotFlagged", [](GifParts& p) { p.beforeFrame = graphicControl(false, 1); }),
    gif("ControlThenComment", [](GifParts& p) { p.beforeFrame = joined(graphicControl(true, 1), comment); }),
    gif("LastControlBlockCounts",
        [](GifParts& p) { p.beforeFrame = joined(graphicControl(true, 1), graphicControl(false, 1)); }),
    gif("ControlAfterTheFirstFrame", [](GifParts& p) { p.afterFrame = graphicControl(true, 1); }),
    gif("GarbageAfterTheTrailer",
        [](GifParts& p) {
            p.afterFrame = Bytes{0x3b, 'x', 'y'};
        }),
    gif(
        "ControlBlockTooShort", [](GifParts& p) { p.beforeFrame = graphicControl(true, 1, 3); }, false),
    gif(
        "ControlBlockTooLong", [](GifParts& p) { p.beforeFrame = graphicControl(true, 1, 5); }, false),
    gif(
        "NoTrailer", [](GifParts& p) { p.trailer = false; }, false),
    gif(
        "UnknownBlock", [](GifParts& p) { p.afterFrame = Bytes{0x00}; }, false),
    gif(
        "EmptyFrame",
        [](GifParts& p) {
            p.width = 0;
            p.screen = std::pair{5u, 4u};
        },
        false),
    committed("J2kGrey", "j2k-grey.j2k"),
    committed("J2kGrey16", "j2k-grey16.j2k"),
    committed("J2kGreyAlpha", "j2k-grey-alpha.j2k"),
    committed("J2kRgb", "j2k-rgb.j2k"),
    committed("J2kRgba", "j2k-rgba.j2k"),
    committed("J2kRgb16Of1x3", "j2k-rgb16-1x3.j2k"),
    committed("J2kSubsampled", "j2k-subsampled.j2k", false),
    // The second component's horizontal step (its SIZ entry's second byte) is 0.
    patched("J2kComponentSampledAtNoStep", "j2k-rgb.j2k", 46, 0, false),
    // The codestream's last byte no longer ends it (EOC).
    patched("J2kWithoutItsEnd", "j2k-rgb.j2k", 875, 0, false),
    committed("Jp2Grey", "jp2-grey.jp2"),
    committed("Jp2Grey16", "jp2-grey16.jp2"),
    committed("Jp2GreyAlpha", "jp2-grey-alpha.jp2"),
    committed("Jp2Rgb", "jp2-rgb.jp2"),
    committed("Jp2Rgba", "jp2-rgba.jp2"),
    committed("Jp2Rgb16Of1x3", "jp2-rgb16-1x3.jp2"),
    committed("Jp2Subsampled", "jp2-subsampled.jp2", false),
};

// What the header request replied when it decoded the whole picture: the size and
// channels of FreeImage's decode, or a failure.
void expectAsTheWholeDecode(const Bytes& bytes, const std::string& where) {
    SCOPED_TRACE(where);
    std::string failure;
    const decoder::Bitmap whole = decoder::decodeWithFreeImage(bytes, "", 0, 0, failure);
    const decoder::protocol::Reply header = decoder::readHeader(bytes, "");
    const std::optional<decoder::PictureHeader> ours = decoder::readHeaderFast(decoder::formatOf(bytes, ""), bytes);
    if (!whole) {
        EXPECT_EQ(header.outcome, Outcome::failed);
        EXPECT_FALSE(ours) << "a header for a file FreeImage does not decode";
        return;
    }
    ASSERT_EQ(header.outcome, Outcome::done);
    EXPECT_EQ(header.width, FreeImage_GetWidth(whole.get()));
    EXPECT_EQ(header.height, FreeImage_GetHeight(whole.get()));
    EXPECT_EQ(header.channels, FreeImage_GetBPP(whole.get()) / 8);
}

class HeaderFromBytes : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderFromBytes, SameAsTheWholeDecode) {
    const HeaderCase& c = GetParam();
    const Bytes bytes = c.file();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(decoder::readHeaderFast(decoder::formatOf(bytes, ""), bytes).has_value(), c.read);
    expectAsTheWholeDecode(bytes, "the whole file");
}

// FreeImage decodes none of these cut short; where our reader gives up, FreeImage's
// reply stands as before.
TEST_P(HeaderFromBytes, EveryTruncationRepliesAsBefore) {
    const Bytes bytes = GetParam().file();
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        expectAsTheWholeDecode(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)),
                               "the first " + std::to_string(size) + " bytes");
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, HeaderFromBytes, testing::ValuesIn(headerCases),
                         [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

// --- Claimed sizes over the limit --------------------------------------------------------

void putBig32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
    }
}

// The codestream at `at` claims a picture, and one tile, of width x height: OpenJPEG
// would have been asked to decode it.
void claimSize(Bytes& bytes, std::size_t at, std::uint32_t width, std::uint32_t height) {
    constexpr std::size_t xsizAt = 8, ysizAt = 12, xtsizAt = 24, ytsizAt = 28;
    putBig32(bytes, at + xsizAt, width);
    putBig32(bytes, at + ysizAt, height);
    putBig32(bytes, at + xtsizAt, width);
    putBig32(bytes, at + ytsizAt, height);
}

Bytes j2kClaiming(std::uint32_t width, std::uint32_t height) {
    Bytes bytes = fixture("j2k-rgb.j2k");
    claimSize(bytes, 0, width, height);
    return bytes;
}

// Its ihdr box (the first in its header box, after the signature and file type boxes)
// claims the size too, as a JP2 must.
Bytes jp2Claiming(std::uint32_t width, std::uint32_t height) {
    Bytes bytes = fixture("jp2-rgb.jp2");
    constexpr std::size_t ihdrAt = 48;
    const std::string codestreamBox = "jp2c";
    const auto box = std::search(bytes.begin(), bytes.end(), codestreamBox.begin(), codestreamBox.end());
    putBig32(bytes, ihdrAt, height);
    putBig32(bytes, ihdrAt + 4, width);
    claimSize(bytes, static_cast<std::size_t>(box - bytes.begin()) + codestreamBox.size(), width, height);
    return bytes;
}

struct BombCase {
    std::string name;
    std::function<Bytes()> file;
};

std::ostream& operator<<(std::ostream& out, const BombCase& c) { return out << c.name; }

class ClaimOverTheLimit : public testing::TestWithParam<BombCase> {};

TEST_P(ClaimOverTheLimit, RefusedAtTheHeader) {
    const Bytes bytes = GetParam().file();
    const decoder::protocol::Reply header = decoder::readHeader(bytes, "");
    ASSERT_EQ(header.outcome, Outcome::failed);
    EXPECT_EQ(std::string(header.message, header.messageLength), decoder::protocol::overLimit(20000, 20000));
}

INSTANTIATE_TEST_SUITE_P(Files, ClaimOverTheLimit,
                         testing::Values(BombCase{"GifFrame",
                                                  [] {
                                                      return gifWith([](GifParts& p) {
                                                          p.width = p.height = 20000;
                                                          p.screen = std::pair{5u, 4u};
                                                      });
                                                  }},
                                         BombCase{"J2kCodestream", [] { return j2kClaiming(20000, 20000); }},
                                         BombCase{"Jp2Codestream", [] { return jp2Claiming(20000, 20000); }}),
                         [](const testing::TestParamInfo<BombCase>& info) { return info.param.name; });

} // namespace
