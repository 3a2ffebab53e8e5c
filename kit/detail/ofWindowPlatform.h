// Which window system GLFW opens the window on, and what differs between them.
#pragma once

#include "../ofAppRunner.h"

#include <GL/glew.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace ofkit::detail {

// Before glfwInit. In a Wayland session the window is an X11 client through XWayland,
// which a notice line says, where there is an X display; without one, a Wayland
// client where GLFW can be one (3.4 and later).
void chooseWindowPlatform();

// Before glfwCreateWindow: the names docks match the window to its desktop entry by.
// On a scaled output the framebuffer has the output's pixels (GLFW's default), so
// the kit draws one to one on them.
void hintWindow();

// Wayland takes the window's icon from the desktop entry, and refuses one from the program.
bool platformTakesWindowIcon();

// Whether the window system tells a window where it is (X11 does, Wayland does not).
bool platformTellsWindowPlace();

// The screen's work area (less its panels where the window system tells them), in
// window units.
ofWindowShape workAreaInUnits(GLFWmonitor* monitor);

// Whether glewInit's status leaves the GL entry points loaded for the window's context.
bool glewLoadedFor(GLFWwindow* window, GLenum status);

} // namespace ofkit::detail
