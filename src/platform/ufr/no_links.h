// Opening a path with no link followed on the way: the one piece of code by which this process,
// as root, and a user's file helper (tools/tqufr.cpp, which compiles it in) reach a folder that a
// walk of the path has seen, so that nothing put in the path since can lead them elsewhere.
#pragma once

namespace tq {

// Opens path (absolute) with flags (O_PATH | O_DIRECTORY for a folder) following no link at any
// step: openat2 with RESOLVE_NO_SYMLINKS where the kernel has it, else one O_PATH | O_NOFOLLOW
// step at a time from "/". The descriptor, or -1 with errno: ELOOP when a link is met.
// descriptors: take the step-by-step road even where openat2 is there (a test seam's choice).
int open_no_links(const char* path, int flags, int mode, bool descriptors = false);

}  // namespace tq
