// The root file helper's face: the calls the file layer makes of a user's file helper while the
// process runs as root. Everything else of the helper's client (its records and lock, the pipe
// exchange, the start and retirement of helper processes, the wire format) is inside this
// folder; nothing outside the file layer calls a helper.
//
// The client is split by concern:
//   wire    the protocol on the pipes and the result codes (shared with tqufr);
//   owner   the owner of a path;
//   pipe    sending a request to one helper and matching replies to waiting threads;
//   life    starting, failing and retiring helper processes;
//   helper  the records, the operation table, the lock and the dispatch of a request;
//   route   the calls of this header that build one request each;
//   ctl     the calls on a helper's own descriptors (a folder it opened, a descriptor passed).
//
// Each call answers as its POSIX call: a result, or -1 with errno. A failure of the helper layer
// itself gives EIO (helper lost), EPIPE (request not written), EACCES (no helper could be
// started: none installed, disabled, or no tqufr executable found), EAGAIN (no process could be
// made), or the system's error.
#pragma once
#include <sys/types.h>

#include <cstdint>

#include "platform/file.h"
#include "platform/ufr/wire.h"

namespace tq {

// Creates the helper lock; as root also installs the helper table and starts the retirement
// task. Runs during the task pool's start-up.
void init_u_fileroot();
// True once init_u_fileroot installed the helper table: the process runs as root and path
// calls that change files take the road (platform/file_road.h).
bool ufr_installed();
// Closes both pipe ends of every helper (their requests fail) and forbids new ones.
void ufr_close_all();
// Where the layer's diagnostics ("SEQ %i", "ARGC ...", "BLK[...]") are printed: the stream
// layer's ss_printf once start-up has installed it, plain standard output before that.
extern int (*ufr_print_hook)(const char* fmt, ...);

// The bound on a call to a helper, as a whole (tick clock): a request not answered whole this
// long after its call began (the calls a thread makes while it holds a lock others wait for:
// after the first of them) loses its helper, whatever the helper sent meanwhile (pipe.h). Below
// the 30 s a stream's close waits for a helper file's drain: a stuck drain meets a lost helper
// first.
inline constexpr uint32_t kUfrCallSeconds = 20;

// ---- calls by path, to the helper of uid (gid: the group of the step that chose it) ----------

// code is UFR_OPEN or UFR_OPEN64; a virtual descriptor (above 65535), or -1. With own, the
// helper passes this process its own descriptor of the file too (see ufr_pass_fd): *own, or -1
// with errno (EIO) when none came, the open answering all the same.
int ufr_open(int32_t code, uid_t uid, gid_t gid, const char* path, int flags, int mode, int* own = nullptr);
int ufr_path_call(int32_t code, uid_t uid, gid_t gid, const char* path);  // UFR_UNLINK, UFR_RMDIR, UFR_UTIMENS
int ufr_mkdir(uid_t uid, gid_t gid, const char* path, int mode);
int ufr_chmod(uid_t uid, gid_t gid, const char* path, mode_t mode);
int ufr_rename(uid_t uid, gid_t gid, const char* from, const char* to);

// A call on a name of a folder a walk saw, where users other than the helper's control the path:
// the helper of uid opens the folder dir (absolute, no link followed) and checks that it is the
// folder of identity (dir_dev, dir_ino), then acts on name without following it, checked to be
// (dev, ino) when ino is not 0 (an O_TRUNC only once so found). ESTALE when either is another
// now, nothing done. call is one of wire.h's kWalked...: kWalkedOpen (a: flags, b: mode) and
// kWalkedFolder answer a virtual descriptor (own as for ufr_open), kWalkedMkdir and kWalkedChmod
// take the bits in a, kWalkedRename the new name `to`; the others 0.
struct UFR_WALK {
  uid_t uid;
  gid_t gid;
  const char* dir;
  dev_t dir_dev;
  ino_t dir_ino;
  const char* name;
  dev_t dev;
  ino_t ino;
};
int ufr_walked(const UFR_WALK& w, int32_t call, int a, int b, const char* to, int* own = nullptr);

// ---- calls on a helper's virtual descriptor ------------------------------------------------

int ufr_close(int fd);
ssize_t ufr_read(int fd, void* buf, size_t len);    // at most 2^31 - 1 bytes a call
ssize_t ufr_write(int fd, const void* data, size_t len);
int64_t ufr_lseek(int32_t code, int fd, int64_t offset, int whence);  // UFR_LSEEK or UFR_LSEEK64
int ufr_checksum(int fd, U_CK_BUF* ck);
int ufr_ftruncate(int fd, int64_t length);
int ufr_fsync(int fd);
int ufr_fattr(int fd, gid_t gid, mode_t mode);
// The process of the helper that serves fd, 0 when none does.
pid_t ufr_helper_pid(int fd);

// ---- a helper's own descriptors --------------------------------------------------------------
// Files made, renamed and removed relative to a folder the helper opened (so the folder stays
// the one a save began in, whatever its path becomes), and the helper's descriptors passed to
// this process over the control socket (so this process locks and, once the helper is gone,
// cuts the very file the helper writes, opened with the user's rights, never one it opens itself
// by a path the user can change).
//
// | call           | answers                                    | errno on -1                         |
// |----------------|--------------------------------------------|-------------------------------------|
// | ufr_pass_fd    | a descriptor of this process on the open   | EBADF no helper serves fd; EIO the  |
// |                | file behind fd (the helper's, checked)     | helper lost, or it passed another   |
// | ufr_openat     | a virtual descriptor (as ufr_open)         | the helper's, or the layer's        |
// | ufr_renameat   | 0 (within the folder)                      | as above                            |
// | ufr_unlinkat   | 0                                          | as above                            |
// A name must be an entry of the folder (no '/', not "." or ".."): EINVAL otherwise.
int ufr_pass_fd(int fd);
int ufr_openat(int dir, const char* name, int flags, int mode, int* own = nullptr);  // own: as ufr_open's
int ufr_renameat(int dir, const char* from, const char* to);
int ufr_unlinkat(int dir, const char* name);

// The helper serving virtual descriptor fd: its process and this process's end of its control
// socket (which stays open while the helper has descriptors open). False when none serves fd.
bool ufr_helper_of(int fd, pid_t* pid, int* ctl);
// Ends the helper serving fd at once (SIGKILL, a stopped one too): its requests in flight then
// fail as lost, and none of them lands after. Nothing when none serves fd.
void ufr_end_helper(int fd);

}  // namespace tq
