// An X server of one test's own (Xvfb), so that the real pointer and keyboard of each test
// touch only its own window whatever else runs beside it. Test thread only.
#pragma once

#include <memory>
#include <string>

#include "e2e/child_process.h"

namespace corvalen::e2e {

class XDisplay {
 public:
  XDisplay(int width, int height);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  const std::string& name() const { return name_; }  // e.g. ":12", for DISPLAY

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
};

}  // namespace corvalen::e2e
