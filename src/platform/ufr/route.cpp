// The file layer's calls routed to the root file helper (see ufr.h): each builds a
// request, sends it through the operation table and turns the result into the POSIX answer.
#include "platform/ufr/ufr.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/d_alloc.h"
#include "platform/ufr/helper.h"

namespace tq {

namespace {

// The error number of a failed result: the helper's, else one that names the failure.
int errno_of(const UFR_ERR& e) {
  // A nonzero error number from the helper wins; only a zero one reaches the switch, which gives
  // the errno the layer's contract names for each code, e.g. UFR_NOT_SENT with sys_code 0 gives
  // EPIPE, and UFR_FAILED with sys_code 0 falls to EIO.
  if (e.r.sys_code != 0) return e.r.sys_code;
  switch (e.ufr_code) {
    case UFR_NO_ARGS: return EINVAL;
    case UFR_FORK_FAILED: return EAGAIN;
    case UFR_REFUSED: return EACCES;
    case UFR_NOT_SENT: return EPIPE;
    default: return EIO;  // UFR_LOST: the helper was lost
  }
}

UFR_ERR call(UFR_REQ* req) {
  // With no operation table installed nothing is sent; the answer is UFR_FAILED with EBADF, which
  // result turns into -1 with errno EBADF.
  if (!ufr_dispatch) return ufr_err(UFR_FAILED, EBADF);
  return ufr_dispatch->__ufr_call(req);
}

int64_t result(const UFR_ERR& e, bool wide) {
  // Any negative code is a failure and sets errno. Zero and positive codes (UFR_OK, UFR_NEW_FD)
  // succeed: r is read as 32 bits, or as all 8 bytes when wide.
  if (e.ufr_code < 0) {
    errno = errno_of(e);
    return -1;
  }
  return wide ? e.r.d_int64 : int64_t(e.r.d_int);
}

UFR_ARGS int_arg(int32_t v) {
  UFR_ARGS a{};
  a.d_int = {UFR_INT, v};
  return a;
}

// The length is narrowed to the wire's 32 bits; ufr_write and ufr_read clamp theirs first with
// clamp_len.
UFR_ARGS bytes_arg(const void* d, size_t len) {
  UFR_ARGS a{};
  a.d_char_ptr = {UFR_BYTES, int32_t(len), static_cast<const char*>(d)};
  return a;
}

// The helper fills at most cap bytes of d through the reply; cap is narrowed like bytes_arg's
// length.
UFR_ARGS reply_arg(void* d, size_t cap) {
  UFR_ARGS a{};
  a.d_rep_char_ptr = {UFR_REPLY_BUF, int32_t(cap), static_cast<char*>(d)};
  return a;
}

// A path the helper reads as we mean it: its working folder is fixed when it starts.
char* absolute_path(const char* path) {
  // An absolute path is copied whole, its terminator too, so the caller always owns a d_alloc copy
  // to free with d_f_ree.
  if (path[0] == '/') {
    const size_t n = strlen(path) + 1;
    char* out = static_cast<char*>(d_alloc(n));
    memcpy(out, path, n);
    return out;
  }
  char cwd[PATH_MAX];
  // When getcwd fails the folder is empty, so a relative "a/b" becomes "/a/b", read from the root.
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  // The 2 covers the joining slash and the terminator: cwd "/home/u" (7) and "x" (1) need 10
  // bytes.
  const size_t n = strlen(cwd) + strlen(path) + 2;
  char* out = static_cast<char*>(d_alloc(n));
  snprintf(out, n, "%s/%s", cwd, path);
  return out;
}

// A request by path (made absolute) to the helper of uid; with own, passing the new descriptor
// (ctl.cpp): *own gets it, or -1.
UFR_ERR path_call(int32_t code, uid_t uid, gid_t gid, const char* path, UFR_ARGS* extra, int nextra, int transaction,
                  int* own = nullptr) {
  char* abs = absolute_path(path);
  // ufr_walked passes up to six extras, and the token takes the last slot.
  UFR_ARGS a[8];  // the path, at most six more, a token
  a[0] = bytes_arg(abs, strlen(abs) + 1);
  for (int i = 0; i < nextra; ++i) a[1 + i] = extra[i];
  UFR_REQ req{};
  req.passed = -1;
  // With own, a pass token is both kept in req.pass and sent as the last argument; nextra grows so
  // argc counts it.
  if (own) a[1 + nextra++] = int_arg(req.pass = ufr_pass_begin());
  req.uid = uid;
  req.gid = gid;
  req.transaction = transaction;
  req.ufr_code = code;
  req.argc = 1 + nextra;
  req.argv = a;
  const UFR_ERR e = call(&req);
  // The request points into abs, so it is freed only after the call has returned.
  d_f_ree(abs);
  if (own) {
    // errno is saved and restored around ufr_pass_end, so collecting the passed descriptor leaves
    // errno as the call left it; a failed call hands ufr_pass_end -1 in place of a descriptor.
    const int err = errno;
    *own = ufr_pass_end(req, e.ufr_code < 0 ? -1 : e.r.d_int);
    errno = err;
  }
  return e;
}

UFR_ERR fd_call(int32_t code, int fd, UFR_ARGS* extra, int nextra, int transaction) {
  // The descriptor and at most two extras, as ufr_lseek and ufr_fattr pass.
  UFR_ARGS a[3];
  a[0] = int_arg(fd);
  for (int i = 0; i < nextra; ++i) a[1 + i] = extra[i];
  UFR_REQ req{};
  req.transaction = transaction;
  req.ufr_code = code;
  req.argc = 1 + nextra;
  req.argv = a;
  return call(&req);
}

// Protocol lengths are 32-bit.
size_t clamp_len(size_t len) { return len > size_t(INT32_MAX) ? size_t(INT32_MAX) : len; }

}  // namespace

bool ufr_installed() { return ufr_dispatch != nullptr; }

int ufr_open(int32_t code, uid_t uid, gid_t gid, const char* path, int flags, int mode, int* own) {
  UFR_ARGS extra[2] = {int_arg(flags), int_arg(mode)};
  // flags and mode follow the path; transaction 1, as ufr_walked gives its opening calls.
  const int fd = int(result(path_call(code, uid, gid, path, extra, 2, 1, own), false));
  if (fd >= 0) ufr_dispatch->lk_free_checksum(fd);  // a new descriptor starts with no sum
  return fd;
}

int ufr_path_call(int32_t code, uid_t uid, gid_t gid, const char* path) {
  return int(result(path_call(code, uid, gid, path, nullptr, 0, 0), false));
}

int ufr_mkdir(uid_t uid, gid_t gid, const char* path, int mode) {
  UFR_ARGS extra[1] = {int_arg(mode)};
  return int(result(path_call(UFR_MKDIR, uid, gid, path, extra, 1, 0), false));
}

int ufr_chmod(uid_t uid, gid_t gid, const char* path, mode_t mode) {
  UFR_ARGS extra[1] = {int_arg(int32_t(mode))};
  return int(result(path_call(UFR_CHMOD, uid, gid, path, extra, 1, 0), false));
}

int ufr_walked(const UFR_WALK& w, int32_t call, int a, int b, const char* to, int* own) {
  char dir_id[kUfrIdentityBytes], name_id[kUfrIdentityBytes];
  // Each identity is packed as 16 bytes, device then inode.
  ufr_put_identity(uint64_t(w.dir_dev), uint64_t(w.dir_ino), dir_id);
  ufr_put_identity(uint64_t(w.dev), uint64_t(w.ino), name_id);
  const bool opens = call == kWalkedOpen || call == kWalkedFolder;
  // The name is sent with its terminator; with ino 0 its identity goes as zero bytes, which the
  // helper takes as not checked.
  UFR_ARGS extra[7] = {bytes_arg(dir_id, sizeof dir_id), int_arg(call), bytes_arg(w.name, strlen(w.name) + 1),
                       bytes_arg(name_id, w.ino ? sizeof name_id : 0)};
  int n = 4;
  // An open adds flags and mode, making six extras and leaving path_call the eighth slot for a
  // token.
  if (call == kWalkedOpen) extra[n++] = int_arg(a), extra[n++] = int_arg(b);
  if (call == kWalkedMkdir || call == kWalkedChmod) extra[n++] = int_arg(a);
  if (call == kWalkedRename) extra[n++] = bytes_arg(to, strlen(to) + 1);
  // Only the opening calls take transaction 1 and own; other calls send no token, so own stays
  // untouched.
  const int r = int(result(path_call(UFR_WALKED, w.uid, w.gid, w.dir, extra, n, opens ? 1 : 0, opens ? own : nullptr), false));
  if (opens && r >= 0) ufr_dispatch->lk_free_checksum(r);  // a new descriptor starts with no sum
  return r;
}

int ufr_close(int fd) {
  const UFR_ERR e = fd_call(UFR_CLOSE, fd, nullptr, 0, -1);
  // The sum kept for fd is dropped even when the close failed; the check matters because call
  // answers EBADF when no table is installed.
  if (ufr_dispatch) ufr_dispatch->lk_free_checksum(fd);
  return int(result(e, false));
}

ssize_t ufr_read(int fd, void* buf, size_t len) {
  // A len above INT32_MAX reads at most 2^31 - 1 bytes; the helper's bytes land straight in buf.
  UFR_ARGS extra[1] = {reply_arg(buf, clamp_len(len))};
  return ssize_t(result(fd_call(UFR_READ, fd, extra, 1, 0), false));
}

ssize_t ufr_write(int fd, const void* data, size_t len) {
  len = clamp_len(len);
  UFR_ARGS extra[1] = {bytes_arg(data, len)};
  const ssize_t n = ssize_t(result(fd_call(UFR_WRITE, fd, extra, 1, 0), false));
  // The sum of fd is updated only over what was written: a short write of 100 of 4096 bytes sums
  // those 100.
  if (n > 0) ufr_dispatch->lk_set_checksum(fd, data, size_t(n) < len ? size_t(n) : len);
  return n;
}

int64_t ufr_lseek(int32_t code, int fd, int64_t offset, int whence) {
  UFR_ARGS extra[2] = {int_arg(int32_t(offset)), int_arg(whence)};
  // UFR_LSEEK sends the offset truncated to 32 bits; UFR_LSEEK64 replaces it with a 64-bit
  // argument and reads the answer wide.
  if (code == UFR_LSEEK64) extra[0].d_int64 = {UFR_INT64, offset};
  return result(fd_call(code, fd, extra, 2, 0), code == UFR_LSEEK64);
}

int ufr_checksum(int fd, U_CK_BUF* ck) {
  char wire[kUfrCkBufBytes] = {};
  UFR_ARGS extra[1] = {reply_arg(wire, sizeof wire)};
  if (result(fd_call(UFR_CHECKSUM, fd, extra, 1, 0), false) < 0) return -1;
  uint32_t mask, sum0, sum1;
  ufr_get_checksum(wire, &mask, &sum0, &sum1);
  // Bit 0 of the mask is always set, whatever the helper sent.
  ck->lev_mask = mask | 1;
  ck->w_checksum[1] = sum1;
  ck->u_history[1] = nullptr;  // the history keeps nothing
  // The level-0 sum comes from this process's record of fd, which ufr_write keeps, not from the
  // helper's reply.
  ck->w_checksum[0] = ufr_dispatch->lk_get_checksum(fd);
  ck->u_history[0] = nullptr;
  return 0;
}

int ufr_ftruncate(int fd, int64_t length) {
  UFR_ARGS extra[1] = {};
  // The length always travels as 64 bits; the answer is read as 32.
  extra[0].d_int64 = {UFR_INT64, length};
  return int(result(fd_call(UFR_FTRUNCATE, fd, extra, 1, 0), false));
}

int ufr_fsync(int fd) { return int(result(fd_call(UFR_FSYNC, fd, nullptr, 0, 0), false)); }

int ufr_fattr(int fd, gid_t gid, mode_t mode) {
  // The group and the bits are narrowed to 32-bit arguments.
  UFR_ARGS extra[2] = {int_arg(int32_t(gid)), int_arg(int32_t(mode))};
  return int(result(fd_call(UFR_FATTR, fd, extra, 2, 0), false));
}

int ufr_rename(uid_t uid, gid_t gid, const char* from, const char* to) {
  // The new path is made absolute here, as path_call does for from, since the helper resolves both
  // from its own working folder.
  char* abs = absolute_path(to);
  UFR_ARGS extra[1] = {bytes_arg(abs, strlen(abs) + 1)};
  const int r = int(result(path_call(UFR_RENAME, uid, gid, from, extra, 1, 0), false));
  d_f_ree(abs);
  return r;
}

// Turns a result obtained elsewhere into the same 32-bit answer, or -1 with errno.
int64_t ufr_answer(const UFR_ERR& e) { return result(e, false); }

}  // namespace tq
