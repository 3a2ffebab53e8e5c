// Which window system GLFW opens the window on, and what differs between them.
#pragma once

#include <GL/glew.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace ofkit::detail {

// Before glfwInit. In a Wayland session the window is an X11 client through XWayland,
// which a notice line says, where there is an X display; without one, a Wayland
// client where GLFW can be one (3.4 and later).
void chooseWindowPlatform();

// Before glfwCreateWindow: the names docks match the window to its desktop entry by,
// and a framebuffer of the window's own size also on a scaled output (where the
// compositor then scales the window's pixels), as the kit draws and reports sizes
// in one kind of unit.
void hintWindow();

// Wayland takes the window's icon from the desktop entry, and refuses one from the program.
bool platformTakesWindowIcon();

// Whether glewInit's status leaves the GL entry points loaded for the window's context.
bool glewLoadedFor(GLFWwindow* window, GLenum status);

} // namespace ofkit::detail
