#include "detail/ofWindowPlatform.h"

#include "ofLog.h"

#include <cstdlib>
#include <string>

namespace {

const char* const logModule = "ofAppRunner";
// Docks match an X11 window to the desktop entry by its class (StartupWMClass).
const char* const windowClass = "tessella";
bool environmentNames(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

bool waylandSession() { return environmentNames("WAYLAND_DISPLAY"); }

void noticeThroughXWayland(const std::string& why) {
    if (waylandSession() && environmentNames("DISPLAY")) {
        ofLog(OF_LOG_NOTICE, logModule, "Wayland session: the window opens on X11 through XWayland, " + why);
    }
}

} // namespace

namespace ofkit::detail {

#if defined(GLFW_PLATFORM) && defined(GLFW_WAYLAND_LIBDECOR)
// GLFW 3.4 as a Wayland client mishandles a drag that passes over the window's title
// bar: over libdecor's it takes the decoration's surface for one of its windows and
// crashes, over its own it drops the drag's offer, which ends the drag. So it is one
// only where there is no X display to reach through XWayland, with its own decorations.
void chooseWindowPlatform() {
    if (waylandSession() && !environmentNames("DISPLAY") && glfwPlatformSupported(GLFW_PLATFORM_WAYLAND)) {
        glfwInitHint(GLFW_PLATFORM, GLFW_PLATFORM_WAYLAND);
        glfwInitHint(GLFW_WAYLAND_LIBDECOR, GLFW_WAYLAND_DISABLE_LIBDECOR);
        return;
    }
    glfwInitHint(GLFW_PLATFORM, GLFW_PLATFORM_X11);
    noticeThroughXWayland("as GLFW loses or crashes on drags that pass over a Wayland window's title bar");
}

bool platformTakesWindowIcon() { return glfwGetPlatform() != GLFW_PLATFORM_WAYLAND; }

bool platformTellsWindowPlace() { return glfwGetPlatform() != GLFW_PLATFORM_WAYLAND; }

// GLFW gives a Wayland output's work area as its mode, in the output's pixels.
static float workAreaPixelsPerUnit(GLFWmonitor* monitor) {
    float scale = 1.0f, unused = 1.0f;
    if (glfwGetPlatform() == GLFW_PLATFORM_WAYLAND) {
        glfwGetMonitorContentScale(monitor, &scale, &unused);
    }
    return scale > 0.0f ? scale : 1.0f;
}

// Wayland's native context API is EGL.
static bool eglContext(GLFWwindow* window) {
    const int api = glfwGetWindowAttrib(window, GLFW_CONTEXT_CREATION_API);
    return api == GLFW_EGL_CONTEXT_API || (api == GLFW_NATIVE_CONTEXT_API && glfwGetPlatform() == GLFW_PLATFORM_WAYLAND);
}
#else
// GLFW 3.3 chooses no platform: Debian's is built for X11 alone.
void chooseWindowPlatform() { noticeThroughXWayland("as GLFW before 3.4 is built for X11 alone"); }

bool platformTakesWindowIcon() { return true; }

bool platformTellsWindowPlace() { return true; }

static float workAreaPixelsPerUnit(GLFWmonitor*) { return 1.0f; }

static bool eglContext(GLFWwindow* window) {
    return glfwGetWindowAttrib(window, GLFW_CONTEXT_CREATION_API) == GLFW_EGL_CONTEXT_API;
}
#endif

ofWindowShape workAreaInUnits(GLFWmonitor* monitor) {
    int x = 0, y = 0, width = 0, height = 0;
    glfwGetMonitorWorkarea(monitor, &x, &y, &width, &height);
    const float scale = workAreaPixelsPerUnit(monitor);
    return {static_cast<int>(static_cast<float>(width) / scale), static_cast<int>(static_cast<float>(height) / scale)};
}

void hintWindow() {
    glfwWindowHintString(GLFW_X11_CLASS_NAME, windowClass);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, windowClass);
#ifdef GLFW_WAYLAND_APP_ID
    // The desktop entry's file name without .desktop.
    glfwWindowHintString(GLFW_WAYLAND_APP_ID, TESSELLA_APP_ID);
#endif
}

// Debian's GLEW is built for GLX: under an EGL context it loads the GL entry points
// and then reports that it found no GLX display.
bool glewLoadedFor(GLFWwindow* window, GLenum status) {
    if (status == GLEW_OK) {
        return true;
    }
    return status == GLEW_ERROR_NO_GLX_DISPLAY && eglContext(window);
}

} // namespace ofkit::detail
