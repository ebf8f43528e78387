// A bundle whose paths multiply through symbolic links, made by a bash script
// (testsupport::Shell) in an empty folder: b/L0 to b/L25, each holding the
// links x and y to the next one; b/L25 holds a.log ("a one", "a two") and
// logs.tar (holding t.log, "t one"). 2^25 paths lead to a.log.
#pragma once

namespace testsupport
{
const char* const kLinkChainScript =
    "mkdir b && for i in $(seq 0 24); do mkdir b/L$i; ln -s ../L$((i + 1)) b/L$i/x; ln -s ../L$((i + 1)) b/L$i/y; "
    "done && mkdir b/L25 && printf \"a one\\na two\\n\" > b/L25/a.log && printf \"t one\\n\" > t.log && "
    "tar cf b/L25/logs.tar t.log";
// Folders in it, b included.
const int kLinkChainFolders = 27;
} // namespace testsupport
