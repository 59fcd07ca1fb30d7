#include "platform/x11_connect.h"

#include <mutex>

namespace sd {

xcb_connection_t* connectX(const std::string& display, int* screen) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  return xcb_connect(display.empty() ? nullptr : display.c_str(), screen);
}

}  // namespace sd
