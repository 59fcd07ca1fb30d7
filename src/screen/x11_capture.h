#pragma once
// The X11 capture source: display list from XRandR monitors, a capture thread per stream
// that grabs the display with MIT-SHM (at most 30 pictures a second, only when XDamage
// reports a change) and converts each picture once, straight into the three-slot mailbox.
// Only the rows that changed since the last grab are grabbed again, and only their bands
// rehashed and rescaled. A reader that announces its takes (Source::ExpectCapture) gets one
// grab just before each take.

#include <memory>
#include <string>

#include "screen/source.h"

namespace sd::capture {

// Makes the source for the X display `displayName` ("" means $DISPLAY). It owns no X
// connection until it is used, and lives for the process.
std::unique_ptr<Source> New(std::string displayName = "", Options opts = {});

}  // namespace sd::capture
