// Reads what the wizard's window shows, from a wish process of its own that asks the
// wizard's interpreter through Tk's send. Only reads; every action on the window is a real
// click or key (see wizard_window.h). Test thread only.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "e2e/child_process.h"

namespace corvalen::e2e {

class ProbeError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TkProbe {
 public:
  explicit TkProbe(const std::string& display);
  TkProbe(const TkProbe&) = delete;
  TkProbe& operator=(const TkProbe&) = delete;

  // Evaluates `script` (one line) in the probe itself; throws ProbeError when it fails.
  std::string local(std::string_view script);
  // Evaluates `script` (one line, reading only) in the wizard's interpreter.
  std::string wizard(std::string_view script);

 private:
  std::string request(char mode, std::string_view script);

  std::unique_ptr<ChildProcess> wish_;
};

}  // namespace corvalen::e2e
