// The calls a save makes of its root file helper's own descriptors: files made, renamed and
// removed relative to a folder the helper opened (so the folder stays the one the save began
// in, whatever its path becomes), the helper's descriptors passed to this process over the
// control socket (so this process locks and, once the helper is gone, cuts the very file the
// helper writes, opened with the user's rights, never one it opens itself by a path the user
// can change), and the helper's process and control socket for the ending undo.
//
// | call           | answers                                    | errno on -1                         |
// |----------------|--------------------------------------------|-------------------------------------|
// | ufr_pass_fd    | a descriptor of this process on the open   | EBADF no helper serves fd; EIO the  |
// |                | file behind fd (the helper's, checked)     | helper lost, or it passed another   |
// | ufr_openat     | a virtual descriptor (ufr_route.h's open)  | the helper's, or the layer's        |
// | ufr_renameat   | 0 (within the folder)                      | as above                            |
// | ufr_unlinkat   | 0                                          | as above                            |
// A name must be an entry of the folder (no '/', not "." or ".."): EINVAL otherwise.
#pragma once
#include <sys/types.h>

#include <cstdint>

namespace tq {

int ufr_pass_fd(int fd);
int ufr_openat(int dir, const char* name, int flags, int mode);
int ufr_renameat(int dir, const char* from, const char* to);
int ufr_unlinkat(int dir, const char* name);

// The helper's undo note of a save's slot: fd cut back to length by the helper when the ending
// undo reaches it (length -1: none for that slot). 0, or -1 with errno.
int ufr_note_cut(int fd, int slot, int64_t length);
// The helper serving virtual descriptor fd: its process and this process's end of its control
// socket (which stays open while the helper has descriptors open). False when none serves fd.
bool ufr_helper_of(int fd, pid_t* pid, int* ctl);
// Ends the helper serving fd at once (SIGKILL, a stopped one too): its requests in flight then
// fail as lost, and none of them lands after. Nothing when none serves fd.
void ufr_end_helper(int fd);

}  // namespace tq
