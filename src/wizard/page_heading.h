// The bold heading that opens most pages. UI thread only.
#pragma once

#include <string>

#include "tk/widget.h"

namespace corvalen {

// A white label in "Segoe UI" bold of `size` points, packed with `pady` above and below.
inline void add_heading(const tk::Widget& content, const std::string& text, int size, int pady) {
  tk::make_widget("label", content, {{"-text", text}, {"-font", tk::font("Segoe UI", size, "bold")}, {"-bg", "white"}})
      .pack({{"-pady", pady}});
}

}  // namespace corvalen
