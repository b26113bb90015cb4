// File layer: the u_ calls are the only road to files and directories. They behave as the
// POSIX calls and keep, per descriptor, a running sum of the bytes written to it.
// Descriptors at or above kVirtualFdBase belong to the root file helper (platform/
// ufr/ufr.h); without the helper installed such numbers fail with EBADF. As root, every
// path call that changes a file or folder (an open for writing or creating, unlink, rmdir,
// mkdir, rename, the times, the mode) takes the road platform/file_road.h chooses: the helper
// of the user who could redirect the path, or root's own call, which follows no link the road
// did not check. Reads stay plain calls.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <cstdint>

namespace tq {

// Write-size history: a list of lengths. The history operations keep nothing (see
// new_u_history and friends in platform/startup.h), so the lists stay empty.
struct U_HISTORY_LIST {
  U_HISTORY_LIST* next;
  int len;
};
struct U_HISTORY {
  U_HISTORY_LIST* head;
  U_HISTORY_LIST* tail;
};

// One descriptor's checksum record; kept in a hash table of 103 chains by fd % 103.
struct U_CHECKSUM_TYPE {
  U_CHECKSUM_TYPE* next;
  int fd;
  uint32_t w_checksum;  // sum of every byte written, bytes taken as unsigned
  U_HISTORY u_history;
};

// The checksum report of u_checksum. Level 1: the sum kept where the bytes were written;
// level 0: the sum this process kept of bytes it sent to a helper.
struct U_CK_BUF {
  uint32_t lev_mask;       // bit n: level n filled
  uint32_t w_checksum[2];  // by level
  void* u_history[2];      // history words by level (null here)
};

// One serial port of the machine's port list (the network issue fills the list).
struct SERIAL_PORT_INFO {
  char* name;  // the port's name
  char* info;  // the device path to open
  SERIAL_PORT_INFO* next;
};

// Makes the checksum table's lock. Runs once at start-up (from the stream layer's start-up);
// before it the table works without locking, as start-up is single-threaded.
void init_u_file();

int u_open(const char* path, int flags, int mode);
int u_open64(const char* path, int flags, int mode);
// What an open learnt of its file besides its descriptor.
struct U_OPENED {
  int own = -1;        // for a helper's descriptor, the helper's own descriptor of the file,
                       // passed to this process (see u_pass); -1 otherwise
  bool known = false;  // st is the file's status as the open found it, a second look saved
  struct stat st {};
};
// u_open, filling *o.
int u_open_as(const char* path, int flags, int mode, U_OPENED* o);
// Drops the descriptor's checksum record, then closes it once (never retried: on Linux the
// number is released even when close reports EINTR or EIO).
int u_close(int fd);
ssize_t u_read(int fd, void* buf, size_t len);
// Writes, then adds the bytes actually written to the descriptor's sum.
ssize_t u_write(int fd, const void* data, size_t len);
// A socket's write that never waits in the call: what its send buffer takes now, added to the
// sum as u_write's are; -1 with EAGAIN when it takes nothing, ENOTSOCK for no socket, EPIPE
// (no signal) once the peer has gone.
ssize_t u_send_nowait(int fd, const void* data, size_t len);
// Writes the n pieces of iov in order at offset as one positioned write (pwritev(2)); the
// descriptor's position does not move. Bytes written (fewer on a short write), or -1 (errno
// set); the bytes written are added to the sum. A helper descriptor takes a seek and then
// one u_write per piece, stopping at the first short or failed one, and is left positioned
// behind what it wrote.
ssize_t u_pwritev(int fd, const struct iovec* iov, int n, int64_t offset);
int32_t u_lseek(int fd, int32_t offset, int whence);  // offset sign-extended to 64 bits
int64_t u_lseek64(int fd, int64_t offset, int whence);
// On both roads (a helper descriptor's call goes to its helper, a path to its road's): ftruncate,
// fsync, and the group (changed only when it differs) then the permission bits of an open
// file; rename, whose two paths must fall to one road (EXDEV otherwise).
int u_ftruncate(int fd, int64_t length);
int u_fsync(int fd);
int u_fattr(int fd, gid_t gid, mode_t mode);
int u_rename(const char* from, const char* to);
// A descriptor of this process on the open file behind a helper's descriptor fd: the helper's
// own, passed to it and checked to be that file (opened with the user's rights; -1 with errno
// EBADF when no helper serves fd, EIO when it is lost or passed another).
int u_pass(int fd);
// The helper serving fd: its process and this process's end of its control socket (which stays
// open while the helper has descriptors open). False when none serves fd (a local one).
bool u_helper_of(int fd, pid_t* pid, int* ctl);
// Ends the helper serving fd at once (SIGKILL, a stopped one too): its requests in flight then
// fail as lost, and none of them lands after. Nothing for a local descriptor.
void u_end_helper(int fd);

// A file's folder opened by the road of its path, for the calls relative to it by which a save
// makes, renames and removes its files, whatever the folder's path becomes meanwhile: made by
// this process, or, on a user's helper's road (platform/file_road.h), by that helper, which
// passes this process a copy of its descriptor of the folder.
struct U_DIR {
  int fd = -1;              // this process's descriptor of the folder (O_PATH)
  int hfd = -1;             // the helper's (a helper descriptor), or -1: this process makes the calls
  uid_t owner = uid_t(-1);  // the helper's user; uid_t(-1) when this process makes the calls
  char* name = nullptr;     // the file's name in the folder (debug heap)
  bool link = false;        // the last step is a link the helper follows, or an object of /proc:
                            // no entry of the folder names the file
};
// Opens the folder of path's file (follow_last: a last link followed to where it leads, a
// missing file too, as an open follows it). 0, or -1 with errno: the walk's answer (a missing
// step ENOENT, ENOTDIR, ELOOP, EACCES), EISDIR for a path that names no entry, or the open's.
int u_dir_open(const char* path, bool follow_last, U_DIR* d);
// name (an entry: no '/') in the folder, opened (the helper's descriptor on its road; own as
// U_OPENED's, or null), renamed within it, removed from it. On a helper's road a removal whose
// helper is lost is made here, and only when the helper's user could make it itself
// (platform/save_guard.h's remove_temp_file).
int u_dir_openat(const U_DIR* d, const char* name, int flags, int mode, int* own);
int u_dir_rename(const U_DIR* d, const char* from, const char* to);
int u_dir_unlink(const U_DIR* d, const char* name);
// Closes both descriptors and frees the name; d may be opened again.
void u_dir_close(U_DIR* d);
int u_unlink(const char* path);
int u_rmdir(const char* path);
// mkdir, then chmod to mode so that the creation mask does not reduce it.
int m_mkdir(const char* path, int mode);
// Both times of path set to now (utimensat with no times), and chmod.
int u_utimens(const char* path);
int u_chmod(const char* path, mode_t mode);
// Fills ck for a local descriptor: lev_mask 2, level 1 the descriptor's sum (0 when it has
// none), level 0 and both history words 0. Returns 0 (-1 with EBADF for a helper number).
int u_checksum(int fd, U_CK_BUF* ck);
const char* u_getenv(const char* name);
uid_t u_geteuid();  // cached after the first call

// Checksum records of local descriptors.
uint32_t get_checksum(int fd);  // 0 when the descriptor has no record
int free_checksum(int fd);      // -1 when it has no record, else unlinks and frees it (0)
void add_checksum(int fd, uint32_t add);  // adds to the descriptor's sum, making its record

// Sum of len bytes taken as unsigned, added to sum (wrapping at 32 bits).
uint32_t add_byte_sum(uint32_t sum, const void* data, size_t len);

// True for the root file helper's virtual descriptors.
constexpr bool u_is_helper_fd(int fd) { return fd >= 65536; }

}  // namespace tq
