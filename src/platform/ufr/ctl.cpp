// The calls on a helper's own descriptors, and its descriptors passed to this process (see
// ufr.h).
//
// A pass is a request carrying a token (UFR_PASS, or an open that passes its new descriptor):
// the helper sends its descriptor on the control socket, the token as the message, before it
// replies, so it is there when the reply has come. Passes go on at once, to one helper or many:
// none waits for another's (a stopped helper holds up only the passes asked of it). Each pass is
// noted with its token while it is under way; whoever reads a message from a helper's socket
// hands it to the pass of its token, and drops one of a pass no longer under way (left by a pass
// whose reply was lost), so a pass never takes another's descriptor.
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

#include "platform/task.h"
#include "platform/ufr/helper.h"
#include "platform/ufr/ufr.h"

namespace tq {

namespace {

int32_t pass_token;              // the last token given (ufr_lock)
std::map<int32_t, int>* passes;  // passes under way: token -> descriptor read for it, or -1 (ufr_lock)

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
    const bool none = n == 0 || (n < 0 && errno != EINTR);  // the helper's end closed, or nothing sent
    if (none) {
      errno = EIO;  // the reply came without its descriptor
      return -1;
    }
    if (n < 0) continue;  // interrupted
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
  static const pid_t self = getpid();  // this process never forks a runtime of its own
  struct stat st;
  if (helper <= 0) return fstat(mine, &st) == 0;  // a record on pipes a test set up: no process
  const long r = syscall(SYS_kcmp, long(self), long(helper), long(KCMP_FILE), long(mine), long(own));
  if (r == 0) return true;
  if (r > 0) return false;
  return (errno == ENOSYS || errno == EPERM || errno == EACCES) && fstat(mine, &st) == 0;
}

}  // namespace

int32_t ufr_pass_begin() {
  LOCK_SCOPE(ufr_lock);
  if (!passes) passes = new std::map<int32_t, int>;
  if (++pass_token <= 0) pass_token = 1;
  (*passes)[pass_token] = -1;
  return pass_token;
}

int ufr_pass_end(const UFR_REQ& req, int64_t answer) {
  int got = req.passed;
  int err = answer < 0 ? errno : EIO;
  {
    LOCK_SCOPE(ufr_lock);
    if (const int late = passes->at(req.pass); late >= 0) close(late);
    passes->erase(req.pass);
  }
  if (got >= 0 && (answer < 0 || !same_file(req.pid, got, int(answer) & ((1 << kUfrFdBits) - 1)))) {
    close(got);
    got = -1;
  }
  if (got < 0) errno = err;
  return got;
}

void ufr_take_pass(UFR_BLK* blk, UFR_REQ* req, const UFR_ERR& ret) {
  req->pid = blk->pid;
  req->passed = ret.ufr_code >= 0 && blk->ctl >= 0 ? receive(blk->ctl, req->pass) : -1;
}

namespace {

// One request of a descriptor (argv[0]) with a pass: the call's answer, the passed descriptor in
// *own (checked to be the helper's own of the answer's descriptor, or of `of` when given).
int64_t call_passing(int32_t code, UFR_ARGS* argv, int argc, int transaction, int* own, int of = -1) {
  if (!ufr_dispatch) {
    errno = EBADF;
    return -1;
  }
  UFR_REQ req{};
  req.ufr_code = code;
  req.argc = argc;
  req.argv = argv;
  req.transaction = transaction;
  req.passed = -1;
  if (own) argv[argc - 1] = int_arg(req.pass = ufr_pass_begin());
  const int64_t answer = ufr_answer(ufr_dispatch->__ufr_call(&req));
  if (own) *own = ufr_pass_end(req, of >= 0 && answer == 0 ? of : answer);
  return answer;
}

}  // namespace

int ufr_pass_fd(int fd) {
  UFR_ARGS a[2] = {int_arg(fd), {}};
  int own = -1;
  if (call_passing(UFR_PASS, a, 2, 0, &own, fd) != 0 && own >= 0) {
    close(own);
    own = -1;
  }
  return own;
}

int ufr_openat(int dir, const char* name, int flags, int mode, int* own) {
  UFR_ARGS a[5] = {int_arg(dir), name_arg(name), int_arg(flags), int_arg(mode), {}};
  const int fd = int(call_passing(UFR_OPENAT, a, own ? 5 : 4, 1, own));
  if (fd >= 0) ufr_dispatch->lk_free_checksum(fd);  // a new descriptor starts with no sum
  return fd;
}

int ufr_renameat(int dir, const char* from, const char* to) {
  UFR_ARGS a[3] = {int_arg(dir), name_arg(from), name_arg(to)};
  return int(call_passing(UFR_RENAMEAT, a, 3, 0, nullptr));
}

int ufr_unlinkat(int dir, const char* name) {
  UFR_ARGS a[2] = {int_arg(dir), name_arg(name)};
  return int(call_passing(UFR_UNLINKAT, a, 2, 0, nullptr));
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
