// A save's calls of its root file helper's own descriptors (see ufr.h).
//
// A pass is a request (UFR_PASS, with a token) whose descriptor the helper sends on the control
// socket before it replies, so it is there when the reply has come. Passes go on at once, to one
// helper or many: none waits for another's (a stopped helper holds up only the passes asked of
// it). Each pass is noted with its token while it is under way; whoever reads a message from a
// helper's socket hands it to the pass of its token, and drops one of a pass no longer under way
// (left by a pass whose reply was lost), so a pass never takes another's descriptor.
#include "platform/ufr/ufr.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "platform/ufr/helper.h"
#include "platform/task.h"
#include "platform/ufr/ufr.h"

namespace tq {

namespace {

int32_t pass_token;                  // the last token given (ufr_lock)
std::map<int32_t, int>* passes;      // passes under way: token -> descriptor read for it, or -1 (ufr_lock)

// Lock held. The helper serving virtual descriptor fd, or null.
UFR_BLK* blk_of(int fd) {
  if (!u_is_helper_fd(fd)) return nullptr;
  for (UFR_BLK* b = ufr_blk_list; b; b = b->next)
    if (b->send >= 0 && b->send == (fd >> kUfrFdBits)) return b;
  return nullptr;
}

UFR_ARGS int_arg(int32_t v) {
  UFR_ARGS a{};
  a.d_int = {UFR_INT, v};
  return a;
}

UFR_ARGS name_arg(const char* name) {
  UFR_ARGS a{};
  a.d_char_ptr = {UFR_BYTES, int32_t(std::strlen(name) + 1), name};
  return a;
}

int64_t call(int32_t code, UFR_ARGS* argv, int argc, int transaction = 0) {
  if (!ufr_dispatch) {
    errno = EBADF;
    return -1;
  }
  UFR_REQ req{};
  req.ufr_code = code;
  req.argc = argc;
  req.argv = argv;
  req.transaction = transaction;
  return ufr_answer(ufr_dispatch->__ufr_call(&req));
}

// Lock held. The descriptor passed with token on ctl, there already (the helper sent it before
// its reply), read now or by another pass before: -1 when none is (errno EIO). Messages of other
// passes under way are kept for them.
int receive(int ctl, int32_t token) {
  for (;;) {
    if (const auto it = passes->find(token); it->second >= 0) return std::exchange(it->second, -1);
    int32_t got = 0;
    char cbuf[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&got, sizeof got};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cbuf;
    m.msg_controllen = sizeof cbuf;
    const ssize_t n = recvmsg(ctl, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errno = EIO;  // the reply came without its descriptor
      return -1;
    }
    int fd = -1;
    const cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    const auto it = passes->find(got);
    if (fd >= 0 && n == ssize_t(sizeof got) && !(m.msg_flags & MSG_CTRUNC) && it != passes->end() && it->second < 0)
      it->second = fd;
    else if (fd >= 0)
      close(fd);  // a pass no longer under way
  }
}

// Whether mine is the very open file the helper's descriptor own is: asked of the system where
// it can compare them, else a file, folder or device the helper may open at all.
bool same_file(pid_t helper, int mine, int own) {
  struct stat st;
  if (helper <= 0) return fstat(mine, &st) == 0;  // a record on pipes a test set up: no process
  const long r = syscall(SYS_kcmp, long(getpid()), long(helper), long(KCMP_FILE), long(mine), long(own));
  if (r == 0) return true;
  if (r > 0) return false;
  return (errno == ENOSYS || errno == EPERM || errno == EACCES) && fstat(mine, &st) == 0;
}

}  // namespace

int ufr_pass_fd(int fd) {
  int ctl = -1;
  pid_t pid = 0;
  int32_t token = 0;
  lock_task(ufr_lock);
  if (UFR_BLK* b = blk_of(fd); b && b->ctl >= 0) {
    ctl = fcntl(b->ctl, F_DUPFD_CLOEXEC, 3);  // its record may be retired meanwhile
    pid = b->pid;
  }
  if (ctl >= 0) {
    if (!passes) passes = new std::map<int32_t, int>;
    token = ++pass_token;
    (*passes)[token] = -1;
  }
  unlock_task(ufr_lock, "ufr_pass_fd");
  if (ctl < 0) {
    errno = EBADF;
    return -1;
  }
  UFR_ARGS a[2] = {int_arg(fd), int_arg(token)};
  const bool replied = call(UFR_PASS, a, 2) == 0;
  int err = errno;
  lock_task(ufr_lock);
  int got = replied ? receive(ctl, token) : -1;
  if (replied) err = errno;
  if (const int late = passes->at(token); late >= 0) close(late);
  passes->erase(token);
  unlock_task(ufr_lock, "ufr_pass_fd");
  close(ctl);
  if (got >= 0 && !same_file(pid, got, fd & ((1 << kUfrFdBits) - 1))) {
    close(got);
    got = -1;
    err = EIO;
  }
  if (got < 0) errno = err ? err : EIO;
  return got;
}

int ufr_openat(int dir, const char* name, int flags, int mode) {
  UFR_ARGS a[4] = {int_arg(dir), name_arg(name), int_arg(flags), int_arg(mode)};
  const int fd = int(call(UFR_OPENAT, a, 4, 1));
  if (fd >= 0) ufr_dispatch->lk_free_checksum(fd);  // a new descriptor starts with no sum
  return fd;
}

int ufr_renameat(int dir, const char* from, const char* to) {
  UFR_ARGS a[3] = {int_arg(dir), name_arg(from), name_arg(to)};
  return int(call(UFR_RENAMEAT, a, 3));
}

int ufr_unlinkat(int dir, const char* name) {
  UFR_ARGS a[2] = {int_arg(dir), name_arg(name)};
  return int(call(UFR_UNLINKAT, a, 2));
}

int ufr_note_cut(int fd, int slot, int64_t length) {
  UFR_ARGS a[3] = {int_arg(fd), int_arg(slot), {}};
  a[2].d_int64 = {UFR_INT64, length};
  return int(call(UFR_GUARD, a, 3));
}

bool ufr_helper_of(int fd, pid_t* pid, int* ctl) {
  LOCK_SCOPE(ufr_lock);
  const UFR_BLK* b = blk_of(fd);
  if (!b) return false;
  *pid = b->pid;
  *ctl = b->ctl;
  return true;
}

void ufr_end_helper(int fd) {
  LOCK_SCOPE(ufr_lock);
  if (const UFR_BLK* b = blk_of(fd); b && b->pid > 1) kill(b->pid, SIGKILL);
}

}  // namespace tq
