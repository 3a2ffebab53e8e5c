// GL texture owned by a picture. It is made lazily, on first draw, so pictures that
// are never drawn cost no upload. Copying a picture gives the copy no texture (it
// makes its own when drawn); moving hands the texture over. A texture belongs to
// the context it was made in: in any other it counts as not loaded, and once its
// context is gone its name is never freed in another.
#pragma once

#include <cstdint>

namespace ofkit::detail {

class Texture {
public:
    Texture() = default;
    Texture(const Texture&) {}
    Texture& operator=(const Texture& other);
    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;
    ~Texture() { release(); }

    // Loaded in the current context.
    bool isLoaded() const;
    unsigned int getId() const { return id; }
    // Changes with every upload, also when a freed name is given out again.
    std::uint64_t getVersion() const { return version; }
    int getWidth() const { return width; }
    int getHeight() const { return height; }
    void upload(const unsigned char* pixels, int width, int height, int channels);
    void release();

private:
    unsigned int id = 0;
    std::uint64_t context = 0;
    std::uint64_t version = 0;
    int width = 0, height = 0;
};

} // namespace ofkit::detail
