// tqufr: the per-user file helper. A process running as root starts one for each user
// whose files it writes, as root: "tqufr <request fd> <reply fd> <control socket> <uid> <gid>
// [<group>...]". Made non-dumpable first, it takes that user's ids itself, so the user can never
// trace or steer it (see become_user). It performs each request's file call with those rights
// and answers on the reply pipe, building and reading every message through
// src/platform/ufr/wire.h.
//
// One thread reads requests as they come and queues them; the main thread performs them in
// order and writes the replies. So the request pipe is always drained and a writer in the
// parent never waits on a helper that is itself waiting for its reply to be read. A third
// thread watches the control socket for the ending undo, on which it ends the helper once the
// request in progress is done. It refuses to serve under any id 0,
// and ends when the request pipe or the control socket ends, performing nothing still queued:
// what was asked before its parent's run ended is never done after.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ufr/no_links.h"
#include "platform/ufr/wire.h"

namespace {

using tq::UFR_ERR;
using tq::kWalkedOpen;
using tq::kWalkedUnlink;
using tq::kWalkedRmdir;
using tq::kWalkedMkdir;
using tq::kWalkedRename;
using tq::kWalkedUtimens;
using tq::kWalkedChmod;
using tq::kWalkedFolder;

constexpr int kMaxArgs = 8;

struct Arg {
  int32_t type = 0;
  int64_t value = 0;  // types 1 and 2; the capacity for type 4
  std::string bytes;  // type 3
};

struct Request {
  uint32_t seq = 0;
  int32_t code = 0;
  std::vector<Arg> args;
};

struct Reply {
  UFR_ERR err{};
  std::vector<std::pair<int32_t, std::string>> bufs;  // argument index, bytes
};

int req_fd = -1, rep_fd = -1, ctl_fd = -1;

std::mutex queue_mu;
std::condition_variable queue_cv;
std::deque<Request> queue;
bool requests_ended = false;

std::set<int> own_fds;                 // descriptors opened for the parent
std::map<int, uint32_t> sums;          // bytes written per descriptor

// Held by the main thread while it performs a request: the ending undo lets the request in
// progress end first, then performs nothing more.
std::mutex op_mu;
std::atomic<bool> ending{false};  // the undo message came: no request is performed from now on

// The control socket's reader: the ending undo ends the helper once the request in progress is
// done (the parent cuts what it must after that end); the socket's end (the parent gone) ends it
// at once.
void control() {
  for (;;) {
    char m = 0;
    const ssize_t n = recv(ctl_fd, &m, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && m != tq::kUfrUndoMessage) continue;
    if (n <= 0) _exit(0);
    ending.store(true);  // the main thread, should it take op_mu first, performs nothing more
    op_mu.lock();        // held to the end: nothing is performed after this
    _exit(tq::kUfrUndoneStatus);
  }
}

// Whether the parent's run has ended: its end of the request pipe or of the control socket is
// closed. Asked before each request, so one queued before the end is never performed after it.
bool parent_gone() {
  pollfd p[2] = {{req_fd, 0, 0}, {ctl_fd, 0, 0}};
  if (poll(p, 2, 0) < 0) return errno != EINTR;
  return ((p[0].revents | p[1].revents) & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool io_full(bool out, int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = out ? write(fd, c, n) : read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

// The request pipe read a buffer at a time: a request comes in one write, and is taken in one
// read or a few (the reader thread's alone).
char in_buf[1 << 16];
size_t in_at = 0, in_len = 0;

bool read_in(void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    if (in_at == in_len) {
      const ssize_t r = read(req_fd, in_buf, sizeof in_buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      in_at = 0;
      in_len = size_t(r);
    }
    const size_t k = std::min(n, in_len - in_at);
    std::memcpy(c, in_buf + in_at, k);
    in_at += k;
    c += k;
    n -= k;
  }
  return true;
}

// One whole request; false at the end of the pipe or on a malformed request.
bool read_request(Request* r) {
  char head[tq::kUfrRequestHeadBytes];
  if (!read_in(head, sizeof head)) return false;
  const tq::UfrRequestHead h = tq::ufr_get_request_head(head);
  r->seq = h.seq;
  r->code = h.code;
  if (h.argc < 0 || h.argc > kMaxArgs) return false;
  r->args.resize(size_t(h.argc));
  for (Arg& a : r->args) {
    char w[tq::kUfrArgHeadMax];
    if (!read_in(w, 4)) return false;
    a.type = tq::ufr_get_arg_type(w);
    const int n = tq::ufr_arg_value_bytes(a.type);
    if (n < 0 || !read_in(w + 4, size_t(n))) return false;
    a.value = tq::ufr_get_arg_value(a.type, w + 4);
    if ((a.type == tq::UFR_BYTES || a.type == tq::UFR_REPLY_BUF) && a.value < 0) return false;
    if (a.type == tq::UFR_BYTES) {
      a.bytes.resize(size_t(a.value));
      if (a.value > 0 && !read_in(a.bytes.data(), a.bytes.size())) return false;
    }
  }
  return true;
}

void reader() {
  for (;;) {
    Request r;
    const bool got = read_request(&r);
    std::lock_guard<std::mutex> g(queue_mu);
    if (!got) {
      requests_ended = true;
      queue_cv.notify_one();
      return;
    }
    queue.push_back(std::move(r));
    queue_cv.notify_one();
  }
}

bool send_reply(uint32_t seq, const Reply& rep) {
  std::string out(tq::kUfrReplyHeadBytes, '\0');
  tq::ufr_put_reply_head(tq::UfrReplyHead{seq, rep.err, int32_t(rep.bufs.size())}, out.data());
  for (const auto& [index, bytes] : rep.bufs) {
    char head[tq::kUfrBufHeadBytes];
    tq::ufr_put_buf_head(tq::UfrBufHead{index, int32_t(bytes.size())}, head);
    out.append(head, sizeof head);
    out.append(bytes);
  }
  return io_full(true, rep_fd, out.data(), out.size());
}

Reply failure(int err) {
  Reply r;
  r.err = tq::ufr_err(tq::UFR_FAILED, err);
  return r;
}

Reply success(int32_t v) {
  Reply r;
  r.err.r.d_int = v;
  return r;
}

// The request's arguments have exactly these types.
bool shaped(const Request& r, std::initializer_list<int32_t> types) {
  if (r.args.size() != types.size()) return false;
  size_t i = 0;
  for (int32_t t : types)
    if (r.args[i++].type != t) return false;
  return true;
}

// A path argument: its bytes end with the terminating zero.
const char* path_of(const Arg& a) {
  if (a.bytes.empty() || a.bytes.back() != '\0') return nullptr;
  return a.bytes.c_str();
}

// The helper's own descriptor in the low 16 bits of a virtual one, if it opened it.
int own_fd(const Arg& a) {
  const int fd = int(a.value) & ((1 << tq::kUfrFdBits) - 1);
  return own_fds.count(fd) ? fd : -1;
}

uint32_t byte_sum(const char* p, size_t n) {
  uint32_t s = 0;
  while (n--) s += static_cast<unsigned char>(*p++);
  return s;
}

Reply do_fd_call(const Request& r) {
  if (r.args.empty() || r.args[0].type != tq::UFR_INT) return failure(EINVAL);
  const int fd = own_fd(r.args[0]);
  if (fd < 0) return failure(EBADF);
  switch (r.code) {
    case tq::UFR_CLOSE: {
      if (r.args.size() != 1) return failure(EINVAL);
      own_fds.erase(fd);  // the number is released even when close reports an error
      sums.erase(fd);
      return close(fd) == 0 ? success(0) : failure(errno);
    }
    case tq::UFR_READ: {
      if (!shaped(r, {tq::UFR_INT, tq::UFR_REPLY_BUF})) return failure(EINVAL);
      std::string buf(size_t(r.args[1].value), '\0');
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0) return failure(errno);
      buf.resize(size_t(n));
      Reply rep = success(int32_t(n));
      rep.bufs.emplace_back(1, std::move(buf));
      return rep;
    }
    case tq::UFR_WRITE: {
      if (!shaped(r, {tq::UFR_INT, tq::UFR_BYTES})) return failure(EINVAL);
      const std::string& data = r.args[1].bytes;
      const ssize_t n = write(fd, data.data(), data.size());
      if (n < 0) return failure(errno);
      sums[fd] += byte_sum(data.data(), size_t(n));
      return success(int32_t(n));
    }
    case tq::UFR_LSEEK: {
      if (!shaped(r, {tq::UFR_INT, tq::UFR_INT, tq::UFR_INT})) return failure(EINVAL);
      const off_t at = lseek(fd, off_t(int32_t(r.args[1].value)), int(r.args[2].value));
      return at < 0 ? failure(errno) : success(int32_t(at));
    }
    case tq::UFR_LSEEK64: {
      if (!shaped(r, {tq::UFR_INT, tq::UFR_INT64, tq::UFR_INT})) return failure(EINVAL);
      const off_t at = lseek(fd, off_t(r.args[1].value), int(r.args[2].value));
      if (at < 0) return failure(errno);
      Reply rep;
      rep.err.r.d_int64 = at;
      return rep;
    }
    case tq::UFR_CHECKSUM: {
      if (!shaped(r, {tq::UFR_INT, tq::UFR_REPLY_BUF}) || r.args[1].value < tq::kUfrCkBufBytes) return failure(EINVAL);
      // Level 1 only, as the local layer fills it: the helper keeps no level-0 sum.
      std::string ck(tq::kUfrCkBufBytes, '\0');
      tq::ufr_put_checksum(2, 0, sums.count(fd) ? sums[fd] : 0, ck.data());
      Reply rep = success(0);
      rep.bufs.emplace_back(1, std::move(ck));
      return rep;
    }
    case tq::UFR_FTRUNCATE: {
      if (!shaped(r, {tq::UFR_INT, tq::UFR_INT64})) return failure(EINVAL);
      return ftruncate(fd, off_t(r.args[1].value)) == 0 ? success(0) : failure(errno);
    }
    case tq::UFR_FSYNC: {
      if (r.args.size() != 1) return failure(EINVAL);
      return fsync(fd) == 0 ? success(0) : failure(errno);
    }
    case tq::UFR_FATTR: {
      if (!shaped(r, {tq::UFR_INT, tq::UFR_INT, tq::UFR_INT})) return failure(EINVAL);
      struct stat st;  // the group first: a change of group may clear the set-id bits
      if (fstat(fd, &st) != 0) return failure(errno);
      const gid_t gid = gid_t(r.args[1].value);
      if (st.st_gid != gid && fchown(fd, uid_t(-1), gid) != 0) return failure(errno);
      return fchmod(fd, mode_t(r.args[2].value) & 07777) == 0 ? success(0) : failure(errno);
    }
    default:
      return failure(ENOSYS);
  }
}

// A plain name of a folder's entry: no folder of its own, not the folder or its parent.
const char* entry_of(const Arg& a) {
  const char* name = path_of(a);
  if (!name || !*name || std::strchr(name, '/') || !std::strcmp(name, ".") || !std::strcmp(name, "..")) return nullptr;
  return name;
}

// The helper's own descriptor passed to the parent on the control socket, the token beside it:
// 0, or the error number.
int pass(int fd, int32_t token) {
  char cbuf[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&token, sizeof token};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cbuf;
  m.msg_controllen = sizeof cbuf;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n;
  while ((n = sendmsg(ctl_fd, &m, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == ssize_t(sizeof token) ? 0 : n < 0 ? errno : EIO;
}

// A descriptor just opened (or -1 with errno), answered as the parent's new descriptor: kept,
// and passed first when the request carries a token at argument token_at.
Reply opened(int fd, const Request& r, size_t token_at) {
  if (fd < 0) return failure(errno);
  if (fd >= (1 << tq::kUfrFdBits)) {
    close(fd);
    return failure(EMFILE);
  }
  if (r.args.size() > token_at) {
    if (const int err = pass(fd, int32_t(r.args[token_at].value))) {
      close(fd);
      return failure(err);
    }
  }
  own_fds.insert(fd);
  sums.erase(fd);
  Reply rep = success(fd);
  rep.err.ufr_code = tq::UFR_NEW_FD;
  return rep;
}

// An open by path (path, flags, mode[, token]).
Reply do_open(const Request& r) {
  const bool ok = shaped(r, {tq::UFR_BYTES, tq::UFR_INT, tq::UFR_INT}) ||
                  shaped(r, {tq::UFR_BYTES, tq::UFR_INT, tq::UFR_INT, tq::UFR_INT});
  const char* path = ok ? path_of(r.args[0]) : nullptr;
  if (!path) return failure(EINVAL);
  int flags = int(r.args[1].value) | O_CLOEXEC;
  if (r.code == tq::UFR_OPEN64) flags |= O_LARGEFILE;
  return opened(open(path, flags, mode_t(r.args[2].value)), r, 3);
}

// Calls relative to a folder the helper opened: the folder stays the one it opened, whatever
// its path has become.
Reply do_at_call(const Request& r) {
  const bool opening = r.code == tq::UFR_OPENAT, renaming = r.code == tq::UFR_RENAMEAT;
  const bool ok = opening    ? shaped(r, {tq::UFR_INT, tq::UFR_BYTES, tq::UFR_INT, tq::UFR_INT}) ||
                                   shaped(r, {tq::UFR_INT, tq::UFR_BYTES, tq::UFR_INT, tq::UFR_INT, tq::UFR_INT})
                  : renaming ? shaped(r, {tq::UFR_INT, tq::UFR_BYTES, tq::UFR_BYTES})
                             : shaped(r, {tq::UFR_INT, tq::UFR_BYTES});
  const char* name = ok ? entry_of(r.args[1]) : nullptr;
  const char* to = renaming && name ? entry_of(r.args[2]) : nullptr;
  if (!name || (renaming && !to)) return failure(EINVAL);
  const int dir = own_fd(r.args[0]);
  if (dir < 0) return failure(EBADF);
  if (renaming) return renameat(dir, name, dir, to) == 0 ? success(0) : failure(errno);
  if (!opening) return unlinkat(dir, name, 0) == 0 ? success(0) : failure(errno);
  return opened(openat(dir, name, int(r.args[2].value) | O_CLOEXEC, mode_t(r.args[3].value)), r, 4);
}

// An identity argument: none (not checked), or the device and inode numbers.
bool identity_of(const Arg& a, bool* given, struct stat* id) {
  *given = a.bytes.size() == size_t(tq::kUfrIdentityBytes);
  if (!*given) return a.bytes.empty();
  uint64_t dev, ino;
  tq::ufr_get_identity(a.bytes.data(), &dev, &ino);
  id->st_dev = dev_t(dev);
  id->st_ino = ino_t(ino);
  return true;
}

bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// "/proc/self/fd/<fd>": the very file a descriptor is open on, for a change by path.
std::string open_file(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The folder a walk saw, opened with no link followed and found that very folder: its descriptor
// (O_PATH), or -1 with errno (ESTALE: another folder is at its path now).
int walked_folder(const char* path, const struct stat& seen) {
  const int dir = tq::open_no_links(path, O_PATH | O_DIRECTORY, 0);
  struct stat st;
  if (dir < 0 || fstat(dir, &st) != 0 || same(st, seen)) return dir;
  close(dir);
  errno = ESTALE;
  return -1;
}

// Opens name in dir, not following it and found the one seen (when given): an O_TRUNC only
// then, and a FIFO put there never makes the helper wait.
int walked_open(int dir, const char* name, int flags, int mode, bool given, const struct stat& seen) {
  const bool cut = (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY;
  const int fd = openat(dir, name, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode_t(mode));
  if (fd < 0 && errno == ELOOP) errno = ESTALE;  // a link put at the name since the walk
  struct stat st;
  int res = fd < 0 || fstat(fd, &st) != 0 ? -1 : 0;
  if (res == 0 && given && !same(st, seen)) res = -1, errno = ESTALE;
  if (res == 0 && !(flags & (O_NONBLOCK | O_PATH)) && !S_ISFIFO(st.st_mode)) res = fcntl(fd, F_SETFL, flags & ~(O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_NOCTTY));
  if (res == 0 && cut && S_ISREG(st.st_mode)) res = ftruncate(fd, 0);
  if (res == 0 || fd < 0) return fd;
  const int err = errno;
  close(fd);
  errno = err;
  return -1;
}

int walked_call(int dir, const Request& r, const char* name, bool given, const struct stat& seen) {
  const int32_t call = int32_t(r.args[2].value);
  const auto ints = [&](size_t n) {
    for (size_t i = 5; i < 5 + n; ++i)
      if (r.args.size() <= i || r.args[i].type != tq::UFR_INT) return false;
    return true;
  };
  struct stat st;
  switch (call) {
    case kWalkedUnlink:
    case kWalkedRmdir:
    case kWalkedRename: {
      const char* to = call == kWalkedRename && r.args.size() == 6 ? entry_of(r.args[5]) : nullptr;
      if (call == kWalkedRename ? !to : r.args.size() != 5) return errno = EINVAL, -1;
      if (given && (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !same(st, seen))) return errno = ESTALE, -1;
      if (to) return renameat(dir, name, dir, to);
      return unlinkat(dir, name, call == kWalkedRmdir ? AT_REMOVEDIR : 0);
    }
    case kWalkedMkdir: {
      if (r.args.size() != 6 || !ints(1)) return errno = EINVAL, -1;
      const mode_t mode = mode_t(r.args[5].value);
      if (mkdirat(dir, name, mode) != 0) return -1;
      const int made = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (made >= 0) fchmod(made, mode);  // the creation mask must not reduce the mode
      if (made >= 0) close(made);
      return 0;
    }
    case kWalkedUtimens:
    case kWalkedChmod: {
      if (r.args.size() != (call == kWalkedChmod ? 6u : 5u) || !ints(call == kWalkedChmod)) return errno = EINVAL, -1;
      const int fd = walked_open(dir, name, O_PATH, 0, given, seen);
      if (fd < 0) return -1;
      const std::string file = open_file(fd);
      const int res = call == kWalkedChmod ? chmod(file.c_str(), mode_t(r.args[5].value))
                                           : utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
      const int err = errno;
      close(fd);
      errno = err;
      return res;
    }
  }
  return errno = EINVAL, -1;
}

// A call on a name of the folder a walk saw (tq::UFR_WALKED, wire.h).
Reply do_walked(const Request& r) {
  using T = int32_t;
  const bool head = r.args.size() >= 5 && r.args[0].type == tq::UFR_BYTES && r.args[1].type == tq::UFR_BYTES &&
                    r.args[2].type == tq::UFR_INT && r.args[3].type == tq::UFR_BYTES && r.args[4].type == tq::UFR_BYTES;
  const char* path = head ? path_of(r.args[0]) : nullptr;
  struct stat folder {}, seen {};
  bool folder_given = false, given = false;
  if (!path || !identity_of(r.args[1], &folder_given, &folder) || !folder_given || !identity_of(r.args[4], &given, &seen))
    return failure(EINVAL);
  const T call = T(r.args[2].value);
  const bool whole = call == kWalkedFolder;
  const char* name = whole ? "" : entry_of(r.args[3]);
  if (!name) return failure(EINVAL);
  const int dir = walked_folder(path, folder);
  if (dir < 0) return failure(errno);
  if (whole) return r.args.size() <= 6 ? opened(dir, r, 5) : (close(dir), failure(EINVAL));
  Reply rep;
  if (call == kWalkedOpen) {
    const bool ok = (r.args.size() == 7 || r.args.size() == 8) && r.args[5].type == tq::UFR_INT &&
                    r.args[6].type == tq::UFR_INT && (r.args.size() == 7 || r.args[7].type == tq::UFR_INT);
    rep = ok ? opened(walked_open(dir, name, int(r.args[5].value), int(r.args[6].value), given, seen), r, 7)
             : failure(EINVAL);
  } else {
    rep = walked_call(dir, r, name, given, seen) == 0 ? success(0) : failure(errno);
  }
  close(dir);
  return rep;
}

Reply do_path_call(const Request& r) {
  const bool with_mode = r.code == tq::UFR_MKDIR || r.code == tq::UFR_CHMOD, renaming = r.code == tq::UFR_RENAME;
  const bool ok = with_mode ? shaped(r, {tq::UFR_BYTES, tq::UFR_INT})
                  : renaming ? shaped(r, {tq::UFR_BYTES, tq::UFR_BYTES})
                             : shaped(r, {tq::UFR_BYTES});
  const char* path = ok ? path_of(r.args[0]) : nullptr;
  const char* to = renaming && path ? path_of(r.args[1]) : nullptr;
  if (!path || (renaming && !to)) return failure(EINVAL);
  int res;
  if (renaming) {
    res = rename(path, to);
  } else if (r.code == tq::UFR_UNLINK) {
    res = unlink(path);
  } else if (r.code == tq::UFR_RMDIR) {
    res = rmdir(path);
  } else if (r.code == tq::UFR_UTIMENS) {
    res = utimensat(AT_FDCWD, path, nullptr, 0);
  } else if (r.code == tq::UFR_CHMOD) {
    res = chmod(path, mode_t(r.args[1].value));
  } else {
    const mode_t mode = mode_t(r.args[1].value);
    res = mkdir(path, mode);
    if (res == 0) chmod(path, mode);  // the creation mask must not reduce the mode
  }
  return res == 0 ? success(0) : failure(errno);
}

Reply perform(const Request& r) {
  switch (r.code) {
    case tq::UFR_OPEN:
    case tq::UFR_OPEN64: return do_open(r);
    case tq::UFR_UNLINK:
    case tq::UFR_RMDIR:
    case tq::UFR_MKDIR:
    case tq::UFR_RENAME:
    case tq::UFR_UTIMENS:
    case tq::UFR_CHMOD: return do_path_call(r);
    case tq::UFR_OPENAT:
    case tq::UFR_RENAMEAT:
    case tq::UFR_UNLINKAT: return do_at_call(r);
    case tq::UFR_WALKED: return do_walked(r);
    case tq::UFR_PASS: {
      const int fd = shaped(r, {tq::UFR_INT, tq::UFR_INT}) ? own_fd(r.args[0]) : -1;
      if (fd < 0) return failure(EBADF);
      const int err = pass(fd, int32_t(r.args[1].value));
      return err ? failure(err) : success(0);
    }
    default: return do_fd_call(r);
  }
}

// Whether the helper runs as the user of uid:gid alone: its real, effective and saved uids all
// uid and gids all gid, neither 0, no way back to root, and not dumpable (its user may not trace
// it).
bool runs_as_user_only(uid_t uid, gid_t gid) {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0) return false;
  if (uid == 0 || gid == 0 || ru != uid || eu != uid || su != uid || rg != gid || eg != gid || sg != gid) return false;
  return seteuid(0) != 0 && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

// Takes the user's ids, from root: 0, or the error number of the change that failed. The user
// may trace a process only while its real, effective and saved uids (and gids) all are the
// user's and it is dumpable. An effective uid's change sets dumpable as fs.suid_dumpable says (1 on some
// machines), so the saved uid stays 0 until dumpable is cleared again; the last change, of the
// saved uid alone, drops capabilities only and leaves dumpable as it is. The library's calls: the
// process has one thread here, and they would change every thread were there more.
int become_user(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, 0) != 0 ||
      prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || setresuid(uid, uid, uid) != 0)
    return errno;
  return 0;
}

bool parse_number(const char* text, long max, long* v) {
  char* end = nullptr;
  errno = 0;
  *v = strtol(text, &end, 10);
  return !errno && end != text && !*end && *v >= 0 && *v <= max;
}

bool parse_fd(const char* text, int* fd) {
  long v;
  if (!parse_number(text, INT_MAX, &v) || fcntl(int(v), F_GETFD) < 0) return false;
  *fd = int(v);
  return true;
}

// The user's ids from argv[4] on: uid, gid, then the supplementary groups.
bool parse_ids(int argc, char** argv, uid_t* uid, gid_t* gid, std::vector<gid_t>* groups) {
  constexpr long kMaxId = 0xfffffffe;  // (uid_t)-1 means "unchanged" to the set*id calls
  long v;
  if (argc < 6 || !parse_number(argv[4], kMaxId, &v)) return false;
  *uid = uid_t(v);
  if (!parse_number(argv[5], kMaxId, &v)) return false;
  *gid = gid_t(v);
  for (int i = 6; i < argc; ++i) {
    if (!parse_number(argv[i], kMaxId, &v)) return false;
    groups->push_back(gid_t(v));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // before anything of the user's can reach it
  if (argc < 4 || !parse_fd(argv[1], &req_fd) || !parse_fd(argv[2], &rep_fd) || !parse_fd(argv[3], &ctl_fd)) return 2;
  signal(SIGPIPE, SIG_IGN);            // a parent gone shows as EPIPE
  signal(SIGXFSZ, SIG_IGN);            // a write past the size limit answers EFBIG
  for (int fd : {req_fd, rep_fd, ctl_fd}) fcntl(fd, F_SETFD, FD_CLOEXEC);
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  int err = parse_ids(argc, argv, &uid, &gid, &groups) ? become_user(uid, gid, groups) : EINVAL;
  if (!err && !runs_as_user_only(uid, gid)) err = EPERM;  // asked for root, or the change did not hold
  if (err) {
    Reply refused;
    refused.err = tq::ufr_err(tq::UFR_REFUSED, err);
    send_reply(0, refused);
    return 1;
  }
  if (!send_reply(0, Reply{})) return 1;  // the greeting: ready
  std::thread(reader).detach();
  std::thread(control).detach();
  for (;;) {
    Request r;
    {
      std::unique_lock<std::mutex> g(queue_mu);
      queue_cv.wait(g, [] { return !queue.empty() || requests_ended; });
      if (requests_ended) break;  // what is still queued was asked before the parent's end
      r = std::move(queue.front());
      queue.pop_front();
    }
    Reply rep;
    {
      std::unique_lock<std::mutex> op(op_mu);
      if (ending.load()) {  // the control thread cuts and ends the helper
        op.unlock();
        for (;;) pause();
      }
      if (parent_gone()) break;
      rep = perform(r);
    }
    if (!send_reply(r.seq, rep)) break;
  }
  _exit(0);  // the other threads may still sit in their reads
}
