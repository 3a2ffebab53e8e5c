// The kit's offscreen runner, with no display: it takes the shape the app asks
// for, shows what the app draws, and a picture drawn under one runner is drawn
// right under the next (its texture belongs to the first runner's context).
#include "fixtures.h"
#include "ofOffscreenRunner.h"
#include "ofkit.h"

#include <gtest/gtest.h>

namespace {

// Draws its pictures side by side, 32 pixels apart, in a window of their width.
class PicturesApp : public ofBaseApp {
public:
    explicit PicturesApp(std::vector<ofImage*> pictures) : pictures(std::move(pictures)) {}
    void update() override { ofSetWindowShape(32 * static_cast<int>(pictures.size()), 32); }
    void draw() override {
        for (std::size_t k = 0; k < pictures.size(); ++k) {
            pictures[k]->draw(32.0f * static_cast<float>(k), 0);
        }
    }

private:
    std::vector<ofImage*> pictures;
};

std::array<unsigned char, 3> pixelAt(const ofOffscreenPixels& pixels, int x, int y) {
    const unsigned char* p = pixels.rgb.data() + 3 * (y * pixels.width + x);
    return {p[0], p[1], p[2]};
}

class Offscreen : public testing::Test {
protected:
    ofImage solid(const std::string& name, Rgb colour) {
        writeSolidPicture(dir.file(name), 32, 32, colour);
        ofImage picture;
        EXPECT_TRUE(picture.loadImage(dir.file(name)));
        return picture;
    }
    TempDir dir;
};

TEST_F(Offscreen, TakesTheShapeAskedForAndShowsTheFrame) {
    ofImage red = solid("red.png", {200, 0, 0}), blue = solid("blue.png", {0, 0, 200});
    auto runner = ofOffscreenRunner::create(400, 400);
    ASSERT_TRUE(runner);
    PicturesApp app({&red, &blue});
    const ofOffscreenPixels pixels = runner->run(app, {});
    ASSERT_EQ(pixels.width, 64);
    ASSERT_EQ(pixels.height, 32);
    EXPECT_EQ(pixelAt(pixels, 5, 31), (std::array<unsigned char, 3>{200, 0, 0}));
    EXPECT_EQ(pixelAt(pixels, 63, 0), (std::array<unsigned char, 3>{0, 0, 200}));
}

// The red picture's texture was made under the first runner. Under the second,
// the green one, uploaded first, may get the very same name: the red picture must
// upload its own again rather than draw (or later free) green's.
TEST_F(Offscreen, PictureOutlivingItsRunnerDrawsRightUnderTheNext) {
    ofImage red = solid("red.png", {200, 0, 0}), green = solid("green.png", {0, 200, 0});
    {
        auto first = ofOffscreenRunner::create(400, 400);
        ASSERT_TRUE(first);
        PicturesApp app({&red});
        ASSERT_EQ(pixelAt(first->run(app, {}), 0, 0), (std::array<unsigned char, 3>{200, 0, 0}));
    }
    auto second = ofOffscreenRunner::create(400, 400);
    ASSERT_TRUE(second);
    PicturesApp app({&green, &red});
    const ofOffscreenPixels pixels = second->run(app, {});
    EXPECT_EQ(pixelAt(pixels, 0, 0), (std::array<unsigned char, 3>{0, 200, 0}));
    EXPECT_EQ(pixelAt(pixels, 32, 0), (std::array<unsigned char, 3>{200, 0, 0}));
}

} // namespace
