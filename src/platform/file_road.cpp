// The road a path call takes as root, and root's own calls on it (see file_road.h).
#include "platform/file_road.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/ufr/ufr.h"

namespace tq {

std::atomic<void (*)(const char* path)> road_own_hook{nullptr};
std::atomic<bool> road_descriptor_walk{false};

namespace {

constexpr int kAgain = -2;  // root's own call met a change since the walk: walk again

std::atomic<bool> no_openat2{false};  // the kernel has none

void close_keep_errno(int fd) {
  const int err = errno;
  close(fd);
  errno = err;
}

// ---- the walk ---------------------------------------------------------------------------

// The steps still to walk, the next one last.
class Steps {
 public:
  // Puts the steps of text before those left.
  void push(std::string_view text) {
    const size_t before = v_.size();
    for (size_t i = 0; i < text.size();) {
      const size_t j = std::min(text.find('/', i), text.size());
      if (j > i) v_.emplace_back(text.substr(i, j - i));
      i = j + 1;
    }
    std::reverse(v_.begin() + long(before), v_.end());
  }
  bool empty() const { return v_.empty(); }
  std::string pop() {
    std::string s = std::move(v_.back());
    v_.pop_back();
    return s;
  }

 private:
  std::vector<std::string> v_;
};

struct Owner {
  uid_t uid;
  gid_t gid;
};

std::string joined(const std::string& at, const std::string& name) { return at + "/" + name; }  // at "" is "/"

// Whether a link's text is a path to what the link leads to. Only a link of /proc can lead
// elsewhere (a pipe, a socket, a removed file): it is the object itself.
bool names_a_path(const std::string& link, const std::string& at, const char* text) {
  struct statfs fs;
  if (statfs(at.empty() ? "/" : at.c_str(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return true;
  const std::string to = text[0] == '/' ? std::string(text) : joined(at, text);
  struct stat a, b;
  return stat(link.c_str(), &a) == 0 && stat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the walk learnt that chooses the road.
struct Seen {
  bool other = false;  // a folder of another user's on the way: the first one's owner
  Owner first{};
  bool picked = false;  // the road is this user's helper
  Owner pick{};
  bool missing = false;  // the last step is not there
};

// One step that is a link: false when the walk ends at it (the road chosen, or an error in
// road->err), else its target is put in its place.
bool through_link(const std::string& full, const std::string& name, bool last, const struct stat& st, std::string* at,
                  Steps* steps, int* links, Seen* seen, UFR_ROAD* road) {
  if (seen->other || st.st_uid != u_geteuid()) {  // the user's: the user's helper follows it
    seen->picked = true;
    seen->pick = seen->other ? seen->first : Owner{st.st_uid, st.st_gid};
    return false;
  }
  if (++*links > kRoadLinks) {
    road->err = ELOOP;
    return false;
  }
  char text[PATH_MAX];
  const ssize_t len = readlink(full.c_str(), text, sizeof text - 1);
  if (len <= 0) {
    road->err = len < 0 ? errno : ENOENT;
    return false;
  }
  text[len] = 0;
  if (!names_a_path(full, *at, text)) {
    road->err = last ? 0 : ENOENT;
    road->name = name;
    road->exists = road->opaque = last;
    return false;
  }
  if (text[0] == '/') at->clear();
  steps->push(text);
  if (last && steps->empty()) steps->push(".");  // a link to "/"
  return true;
}

// The road once the walk has ended.
void choose(const std::string& at, Seen* seen, UFR_ROAD* road) {
  const uid_t me = u_geteuid();
  struct stat folder;
  if (!seen->picked && seen->missing && lstat(at.empty() ? "/" : at.c_str(), &folder) == 0 && folder.st_uid != me) {
    seen->picked = true;  // a missing file goes by its folder
    seen->pick = Owner{folder.st_uid, folder.st_gid};
  }
  if (!seen->picked && seen->other) {
    seen->picked = true;
    seen->pick = seen->first;
  }
  road->helper = seen->picked;
  road->uid = seen->pick.uid;
  road->gid = seen->pick.gid;
  road->dir = at.empty() ? "/" : at;
}

}  // namespace

int road_walk(const char* path, bool follow_last, UFR_ROAD* road) {
  *road = UFR_ROAD{};
  std::string start;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    start = cwd;
    start += '/';
  }
  start += path;
  const size_t n = std::strlen(path);
  if (n > 0 && path[n - 1] == '/') follow_last = true;  // "x/" names what x leads to
  Steps steps;
  steps.push(start);
  if (steps.empty()) steps.push(".");  // "/" itself
  if (n == 0) road->err = ENOENT;
  const uid_t me = u_geteuid();
  std::string at;  // the steps walked, none of them a link ("" for "/")
  Seen seen;
  int links = 0;
  while (!steps.empty() && !road->err) {
    const std::string name = steps.pop();
    const bool last = steps.empty();
    if (!last && name == ".") continue;
    if (!last && name == "..") {  // the folder above the one reached: no link is on the way
      at.resize(at.empty() ? 0 : at.rfind('/'));
      continue;
    }
    const std::string full = joined(at, name);
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      seen.missing = errno == ENOENT && last;
      road->err = seen.missing ? 0 : errno;
      road->name = name;
      break;
    }
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      if (through_link(full, name, last, st, &at, &steps, &links, &seen, road)) continue;
      break;
    }
    if (last) {
      road->name = name;
      road->exists = true;
      road->last_link = S_ISLNK(st.st_mode);
      if (st.st_uid != me) {  // an existing file goes by its owner
        seen.picked = true;
        seen.pick = Owner{st.st_uid, st.st_gid};
      }
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      road->err = ENOTDIR;
      break;
    }
    if (!seen.other && st.st_uid != me) {
      seen.other = true;
      seen.first = Owner{st.st_uid, st.st_gid};
    }
    at = full;
  }
  choose(at, &seen, road);
  return 0;
}

namespace {

// ---- root's own calls ---------------------------------------------------------------------

// Opens dir one step at a time, no step followed when it is a link: its descriptor, -1 with
// errno, or kAgain (a link or another user's folder on the way).
int descriptor_walk(const std::string& dir) {
  const uid_t me = u_geteuid();
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 1; fd >= 0 && i < dir.size();) {
    const size_t j = std::min(dir.find('/', i), dir.size());
    const int next = openat(fd, dir.substr(i, j - i).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    i = j + 1;
    struct stat st;
    int res = next < 0 || fstat(next, &st) != 0 ? -1 : 0;
    if (res == 0 && (S_ISLNK(st.st_mode) || st.st_uid != me)) res = kAgain;
    if (res == 0 && !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      res = -1;
    }
    close_keep_errno(fd);
    if (res != 0) {
      if (next >= 0) close_keep_errno(next);
      return res;
    }
    fd = next;
  }
  return fd;
}

constexpr int kNoOpenat2 = -3;  // the kernel has none (or refused the flags): the descriptor walk

// openat2 of path with links refused: a descriptor, -1 with errno, kAgain (a link met, which
// the walk did not see) or kNoOpenat2.
int open_no_links(const std::string& path, int flags, int mode) {
  if (road_descriptor_walk.load(std::memory_order_relaxed) || no_openat2.load(std::memory_order_relaxed))
    return kNoOpenat2;
  open_how how{};
  how.flags = uint64_t(unsigned(flags));
  how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? uint64_t(mode & 07777) : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int fd = int(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd >= 0 || (errno != ENOSYS && errno != EINVAL)) return fd >= 0 || errno != ELOOP ? fd : kAgain;
  if (errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
  return kNoOpenat2;
}

// The road's folder opened with no link followed and found root's still: its descriptor
// (O_PATH), -1 with errno, or kAgain.
int own_folder(const UFR_ROAD& r) {
  int fd = open_no_links(r.dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0 && fd != kNoOpenat2) return fd;
  if (fd < 0 && (fd = descriptor_walk(r.dir)) < 0) return fd;
  struct stat st;
  const int res = fstat(fd, &st) != 0 ? -1 : st.st_uid != u_geteuid() ? kAgain : fd;
  if (res != fd) close_keep_errno(fd);
  return res;
}

enum class Op { kOpen, kUnlink, kRmdir, kMkdir, kUtimens, kChmod };

struct Call {
  Op op;
  int flags;     // an open's
  int mode;      // an open's, mkdir's, chmod's
  int32_t code;  // an open's request to the helper: UFR_OPEN or UFR_OPEN64
};

// An open in dir (the road's folder, found root's), not following a last link the walk did not
// follow; truncated only once the file is found root's, so that a file put there since is left
// whole for its owner's helper. Opened non-blocking, so that a FIFO put there since never holds
// root's call: a FIFO with no reader is looked at (O_PATH) and, found root's, opened as asked.
int own_open(int dir, const UFR_ROAD& r, int flags, int mode) {
  const bool cut = (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY;
  const bool wait = !(flags & O_NONBLOCK);
  const int f = (cut ? flags & ~O_TRUNC : flags) | (r.opaque ? 0 : O_NOFOLLOW);
  int fd = openat(dir, r.name.c_str(), f | O_NONBLOCK, mode);
  const bool looked = fd < 0 && errno == ENXIO && wait;
  if (looked) fd = openat(dir, r.name.c_str(), O_PATH | O_CLOEXEC | (f & O_NOFOLLOW));
  if (fd < 0) return errno == ELOOP && !r.last_link && !r.opaque ? kAgain : -1;
  struct stat st;
  int res = fstat(fd, &st) != 0 ? -1 : st.st_uid != u_geteuid() && !r.opaque ? kAgain : 0;
  if (res == 0 && wait && S_ISFIFO(st.st_mode)) {  // root's own FIFO: its open waits for the other end
    const int again = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), f & ~(O_CREAT | O_EXCL | O_NOFOLLOW));
    close(fd);
    if (again < 0) return -1;
    fd = again;
  } else if (res == 0 && looked) {
    errno = ENXIO;
    res = -1;
  }
  if (res == 0 && wait && !S_ISFIFO(st.st_mode)) res = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (res == 0 && cut && S_ISREG(st.st_mode)) res = ftruncate(fd, 0);
  if (res == 0) return fd;
  close_keep_errno(fd);
  return res;
}

int own_mkdir(int dir, const UFR_ROAD& r, int mode) {
  if (mkdirat(dir, r.name.c_str(), mode_t(mode)) != 0) return -1;
  // The mode, whatever the creation mask, on the folder made (not on a link put in its place).
  const int made = openat(dir, r.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (made >= 0 && fstat(made, &st) == 0 && st.st_uid == u_geteuid()) fchmod(made, mode_t(mode));
  if (made >= 0) close(made);
  return 0;
}

// "/proc/<pid>/fd/<fd>": the file a descriptor of that process is open on.
std::string open_file(pid_t pid, int fd) {
  char p[64];
  std::snprintf(p, sizeof p, "/proc/%d/fd/%d", int(pid), fd);
  return p;
}

// A change of times or mode, on the very file found root's (reached through a descriptor).
int change_attr(const std::string& file, const Call& c) {
  return c.op == Op::kChmod ? chmod(file.c_str(), mode_t(c.mode)) : utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
}

int own_attr(int dir, const UFR_ROAD& r, const Call& c) {
  const int fd = openat(dir, r.name.c_str(), O_PATH | O_CLOEXEC | (r.opaque ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat st;
  int res = fstat(fd, &st) != 0 ? -1 : 0;
  if (res == 0 && !r.opaque && (S_ISLNK(st.st_mode) || st.st_uid != u_geteuid())) res = kAgain;
  if (res == 0) res = change_attr(open_file(getpid(), fd), c);
  close_keep_errno(fd);
  return res;
}

int own_call(int dir, const UFR_ROAD& r, const Call& c) {
  switch (c.op) {
    case Op::kOpen: return own_open(dir, r, c.flags, c.mode);
    case Op::kMkdir: return own_mkdir(dir, r, c.mode);
    case Op::kUtimens:
    case Op::kChmod: return own_attr(dir, r, c);
    case Op::kUnlink:
    case Op::kRmdir: break;
  }
  return unlinkat(dir, r.name.c_str(), c.op == Op::kRmdir ? AT_REMOVEDIR : 0);
}

// ---- the helper's road --------------------------------------------------------------------

// Root's own O_PATH descriptor of the file the helper's descriptor fd is open on, taken once so
// that what is checked is what is changed (-1 with EIO when the helper is gone).
int helpers_file(int fd) {
  const pid_t pid = ufr_helper_pid(fd);
  const int own = pid > 0 ? open(open_file(pid, fd & ((1 << kUfrFdBits) - 1)).c_str(), O_PATH | O_CLOEXEC) : -1;
  if (own < 0) errno = EIO;
  return own;
}

// A change of times or mode on the helper's road: the helper opens the file with its user's
// rights, and the change lands on that very file, when the user owns it (or, for the times,
// may write it: the helper opens it for writing then).
int helper_attr(const UFR_ROAD& r, const char* path, const Call& c) {
  int fd = ufr_open(UFR_OPEN, r.uid, r.gid, path, O_PATH, 0);
  if (fd < 0) return -1;
  int file = helpers_file(fd);
  struct stat st {};
  int res = file < 0 ? -1 : fstat(file, &st);
  if (res == 0 && st.st_uid != r.uid) {
    res = -1;
    errno = EPERM;
    if (c.op == Op::kUtimens) {
      close(file);
      ufr_close(fd);
      fd = ufr_open(UFR_OPEN, r.uid, r.gid, path, O_WRONLY | O_NONBLOCK | O_NOCTTY, 0);
      if (fd < 0) return -1;
      res = (file = helpers_file(fd)) < 0 ? -1 : 0;
    }
  }
  if (res == 0) res = change_attr(open_file(getpid(), file), c);
  const int err = errno;
  if (file >= 0) close(file);
  ufr_close(fd);
  errno = err;
  return res;
}

int helper_call(const UFR_ROAD& r, const char* path, const Call& c) {
  switch (c.op) {
    case Op::kOpen: return ufr_open(c.code, r.uid, r.gid, path, c.flags, c.mode);
    case Op::kUnlink: return ufr_path_call(UFR_UNLINK, r.uid, r.gid, path);
    case Op::kRmdir: return ufr_path_call(UFR_RMDIR, r.uid, r.gid, path);
    case Op::kMkdir: return ufr_mkdir(r.uid, r.gid, path, c.mode);
    case Op::kUtimens:
    case Op::kChmod: return helper_attr(r, path, c);
  }
  return -1;
}

// The walk, then the helper's call, or root's own walked again while it meets a change.
int on_road(const char* path, bool follow_last, const Call& c) {
  for (int walk = 0; walk < kRoadWalks; ++walk) {
    UFR_ROAD r;
    if (road_walk(path, follow_last, &r) != 0) return -1;
    if (r.helper) return helper_call(r, path, c);
    if (r.err) {
      errno = r.err;
      return -1;
    }
    if (void (*hook)(const char*) = road_own_hook.load()) hook(path);
    // Through its folder, opened with no link followed and found root's: a folder a user put
    // in its place since the walk walks again.
    int res;
    const int dir = res = own_folder(r);
    if (dir >= 0) {
      res = own_call(dir, r, c);
      close_keep_errno(dir);
    }
    if (res != kAgain) return res;
  }
  errno = EAGAIN;  // changed under every walk
  return -1;
}

// A rename on root's own road, between the two folders.
int own_rename(const UFR_ROAD& a, const UFR_ROAD& b) {
  const int from = own_folder(a);
  if (from < 0) return from;
  const int to = own_folder(b);
  int res = to;
  if (to >= 0) {
    res = renameat(from, a.name.c_str(), to, b.name.c_str());
    close_keep_errno(to);
  }
  close_keep_errno(from);
  return res;
}

}  // namespace

bool ufr_route_path(const char* path, uid_t* uid, gid_t* gid) {
  UFR_ROAD road;
  if (!ufr_installed() || !path || road_walk(path, true, &road) != 0 || !road.helper) return false;
  *uid = road.uid;
  *gid = road.gid;
  return true;
}

int road_open(int32_t code, const char* path, int flags, int mode) {
  // An open that may create follows no last link where it would create the file exclusively.
  const bool follow = !(flags & O_NOFOLLOW) && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
  return on_road(path, follow, Call{Op::kOpen, flags | (code == UFR_OPEN64 ? O_LARGEFILE : 0), mode, code});
}

int road_unlink(const char* path) { return on_road(path, false, Call{Op::kUnlink, 0, 0, 0}); }
int road_rmdir(const char* path) { return on_road(path, false, Call{Op::kRmdir, 0, 0, 0}); }
int road_mkdir(const char* path, int mode) { return on_road(path, false, Call{Op::kMkdir, 0, mode, 0}); }
int road_utimens(const char* path) { return on_road(path, true, Call{Op::kUtimens, 0, 0, 0}); }
int road_chmod(const char* path, mode_t mode) { return on_road(path, true, Call{Op::kChmod, 0, int(mode), 0}); }

int road_rename(const char* from, const char* to) {
  for (int walk = 0; walk < kRoadWalks; ++walk) {
    UFR_ROAD a, b;
    if (road_walk(from, false, &a) != 0 || road_walk(to, false, &b) != 0) return -1;
    if (a.helper != b.helper || (a.helper && a.uid != b.uid)) {
      errno = EXDEV;  // no one user may make both changes
      return -1;
    }
    if (a.helper) return ufr_rename(b.uid, b.gid, from, to);
    if (a.err || b.err) {
      errno = a.err ? a.err : b.err;
      return -1;
    }
    if (void (*hook)(const char*) = road_own_hook.load()) hook(from);
    const int res = own_rename(a, b);
    if (res != kAgain) return res;
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace tq
