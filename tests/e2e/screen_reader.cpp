/*
 * Opens a connection to the named X display and copies single rows of pixels off its root window.
 * A display that cannot be opened or an image that cannot be fetched becomes an exception.
 */
#include "e2e/screen_reader.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdexcept>

namespace corvalen::e2e {

ScreenReader::ScreenReader(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) throw std::runtime_error("cannot open the display " + display);
}

ScreenReader::~ScreenReader() { XCloseDisplay(display_); }

std::vector<std::uint32_t> ScreenReader::row(int x, int y, int width) {
  // The root window spans the screen, so x and y are screen coordinates.
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width), 1, AllPlanes,
                            ZPixmap);
  if (image == nullptr) throw std::runtime_error("XGetImage failed");
  std::vector<std::uint32_t> pixels;
  pixels.reserve(static_cast<std::size_t>(width));
  // A 24-bit TrueColor screen, as the tests' Xvfb has: the pixel value is 0xRRGGBB.
  for (int i = 0; i < width; ++i) pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, i, 0) & 0xffffff));
  // Xlib allocated the image; `pixels` holds its own values by now.
  XDestroyImage(image);
  return pixels;
}

}  // namespace corvalen::e2e
