// Pictures' GL textures: upload, and freeing in the context they were made in.
#include "detail/ofTexture.h"

#include "detail/ofRenderer.h"

#include <GL/glew.h>

#include <utility>

namespace {

std::uint64_t uploads = 0;

GLenum pixelFormat(int channels) {
    switch (channels) {
    case 1: return GL_LUMINANCE;
    case 2: return GL_LUMINANCE_ALPHA;
    case 3: return GL_RGB;
    default: return GL_RGBA;
    }
}

} // namespace

namespace ofkit::detail {

Texture& Texture::operator=(const Texture& other) {
    if (this != &other) {
        release();
    }
    return *this;
}

Texture::Texture(Texture&& other) noexcept
    : id(std::exchange(other.id, 0)), context(std::exchange(other.context, 0)),
      version(std::exchange(other.version, 0)), width(std::exchange(other.width, 0)),
      height(std::exchange(other.height, 0)) {}

Texture& Texture::operator=(Texture&& other) noexcept {
    if (this != &other) {
        release();
        id = std::exchange(other.id, 0);
        context = std::exchange(other.context, 0);
        version = std::exchange(other.version, 0);
        width = std::exchange(other.width, 0);
        height = std::exchange(other.height, 0);
    }
    return *this;
}

bool Texture::isLoaded() const { return id != 0 && context == currentContext(); }

void Texture::upload(const unsigned char* pixels, int width, int height, int channels) {
    release();
    glGenTextures(1, &id);
    context = currentContext();
    version = ++uploads;
    this->width = width;
    this->height = height;
    glBindTexture(GL_TEXTURE_2D, id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The filter is chosen at each draw.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const GLenum format = pixelFormat(channels);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format, GL_UNSIGNED_BYTE, pixels);
}

// The name went with its context when that is gone; it may name another
// texture in the context current now.
void Texture::release() {
    if (isLoaded()) {
        deleteTexture(id);
    }
    id = 0;
    context = 0;
    version = 0;
    width = height = 0;
}

} // namespace ofkit::detail
