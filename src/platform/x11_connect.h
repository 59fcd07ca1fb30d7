#pragma once
// Opening X connections. Connecting reads the X authority file through libXau, whose file
// name lookup keeps a static buffer and is not safe to run on two threads at once, so every
// connection of the process is opened through here, one at a time.

#include <xcb/xcb.h>

#include <string>

namespace sd {

// xcb_connect for `display` ("" means $DISPLAY), serialised process-wide. Like
// xcb_connect, it always returns a connection; test it with xcb_connection_has_error.
xcb_connection_t* connectX(const std::string& display, int* screen = nullptr);

}  // namespace sd
