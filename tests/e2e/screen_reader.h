// Reads what an X display shows from a connection of its own, as any other client sees the
// screen: the drawing a program has only buffered is not there yet. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace corvalen::e2e {

class ScreenReader {
 public:
  explicit ScreenReader(const std::string& display);
  ~ScreenReader();
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  // The pixels of the screen from (x, y) to (x + width - 1, y), each as 0xRRGGBB.
  std::vector<std::uint32_t> row(int x, int y, int width);

 private:
  _XDisplay* display_;
};

}  // namespace corvalen::e2e
