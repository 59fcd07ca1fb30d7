#pragma once
// Opening X connections. Every connection of the process is opened through here: the socket
// is made here (so that a caller can end a connect or handshake that hangs) and the X
// authority file is read through libXau, whose file name lookup keeps a static buffer and is
// not safe to run on two threads at once, so that lookup is serialised process-wide.

#include <xcb/xcb.h>

#include <functional>
#include <string>

namespace sd {

// Told the socket of a connection being made, from before its connect until the X handshake
// has ended, and then -1. Shutting that socket down ends a connect or handshake that hangs.
// Returning false (when told a socket) gives the connection up.
using SocketWatch = std::function<bool(int fd)>;

// Connects to `display` ("" means $DISPLAY) as xcb_connect does: a local display by its
// Unix socket (abstract name first), any other host by TCP, authorised with the
// MIT-MAGIC-COOKIE-1 entry of the X authority file when there is one. Like xcb_connect it
// always returns a connection; test it with xcb_connection_has_error.
xcb_connection_t* connectX(const std::string& display, int* screen = nullptr,
                           const SocketWatch& watch = {});

}  // namespace sd
