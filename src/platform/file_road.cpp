// The road a path call takes as root, and root's own calls on it (see file_road.h).
//
// Sections: the walk; the kept folders; root's own calls; the helper's calls; the calls.
//
// The kept folders. A folder the walk found root's, reached through root's folders only, is kept
// with its identity (and, where root's own call opened it, its descriptor). What could make it
// stale is watched: every folder of its chain (from "/") is watched with inotify for a change of
// its owner or mode (IN_ATTRIB), its move (IN_MOVE_SELF) and its removal (IN_DELETE_SELF); any
// such event of a watched folder itself lets every kept folder go (what a folder holds changes
// as it likes: a change of one of its entries that is on a chain is that entry's own event). Each use reads the watches (an empty read: nothing
// happened) and looks at the folder's path (one stat, links followed), which must still lead to
// that folder, root's: a folder mounted over, or a path that leads elsewhere by any means, walks
// anew. Between the keeping and the first watch nothing is missed: the chain is looked at once
// more, step by step, after its watches are set.
#include "platform/file_road.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/lock.h"
#include "platform/save_guard.h"
#include "platform/ufr/no_links.h"
#include "platform/ufr/ufr.h"

namespace tq {

std::atomic<void (*)(const char* path)> road_call_hook{nullptr};
std::atomic<bool> road_descriptor_walk{false};

namespace {

constexpr int kAgain = -2;  // root's own call met a change since the walk: walk again

void close_keep_errno(int fd) {
  const int err = errno;
  close(fd);
  errno = err;
}

// The absolute path: the working folder's before a relative one. False when it cannot be found.
bool absolute(const char* path, std::string* out) {
  out->clear();
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    *out = cwd;
    *out += '/';
  }
  *out += path;
  return true;
}

// Whether text is a plain absolute path of folders: no empty, "." or ".." step, no final "/".
bool plain(std::string_view text) {
  if (text.size() < 2 || text[0] != '/' || text.back() == '/') return false;
  for (size_t i = 1; i < text.size();) {
    const size_t j = std::min(text.find('/', i), text.size());
    const std::string_view s = text.substr(i, j - i);
    if (s.empty() || s == "." || s == "..") return false;
    i = j + 1;
  }
  return true;
}

// ---- the kept folders -----------------------------------------------------------------------

struct Kept {
  std::string path;  // the folder, absolute and plain; empty: a free entry
  int fd = -1;       // opened with no link followed and found root's, or -1 (its identity only)
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t used = 0;  // the clock of its last use
  int users = 0;      // calls using fd outside the lock
  bool gone = false;  // let go while in use: its last user closes fd
};

struct KeptTable {
  SEM lock = new_lock();
  Kept e[kRoadKept];
  int watch = -1;  // the inotify instance, or -1 (nothing kept)
  int watches = 0;
  uint64_t clock = 0;
};

constexpr int kMaxWatches = 256;  // past it everything is let go, and kept anew as it is used
constexpr uint32_t kWatched = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

KeptTable& kept() {
  static KeptTable t;
  return t;
}

// Lock held.
void let_go(Kept* k) {
  if (k->users > 0) {
    k->gone = true;
    return;
  }
  if (k->fd >= 0) close(k->fd);
  *k = Kept{};
}

// Lock held. Every kept folder and the watches let go.
void let_all_go(KeptTable& t) {
  for (Kept& k : t.e) let_go(&k);  // one in use stays, gone, until its last user gives it back
  if (t.watch >= 0) close(t.watch);
  t.watch = -1;
  t.watches = 0;
}

// Lock held. False, and every kept folder let go, when a watched folder changed since the last
// look (one read of the watches, and more only while events are queued). A folder's watch also
// tells of the attributes of what it holds (a name comes with those): only its own change counts,
// as every folder of a chain is watched itself; an overflowed queue counts too.
bool nothing_changed(KeptTable& t) {
  if (t.watch < 0) return false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(t.watch, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    bool own = n <= 0;
    for (ssize_t at = 0; at < n && !own; at += ssize_t(sizeof(inotify_event)) + reinterpret_cast<inotify_event*>(buf + at)->len)
      own = reinterpret_cast<inotify_event*>(buf + at)->len == 0;
    if (own) break;
  }
  let_all_go(t);
  return false;
}

// The entry kept for path and still found so: taken (give it back with give_back), the folder's
// status now in *now. Null when path is not kept, or no longer as kept.
Kept* take_kept(std::string_view path, struct stat* now) {
  KeptTable& t = kept();
  Kept* found = nullptr;
  {
    LOCK_SCOPE(t.lock);
    if (!nothing_changed(t)) return nullptr;
    for (Kept& k : t.e)
      if (!k.gone && k.path == path) found = &k;
    if (!found) return nullptr;
    ++found->users;
    found->used = ++t.clock;
  }
  struct stat& st = *now;
  if (stat(found->path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == found->dev && st.st_ino == found->ino &&
      st.st_uid == u_geteuid())
    return found;
  LOCK_SCOPE(t.lock);
  --found->users;
  let_go(found);
  return nullptr;
}

// Gives back what take_kept took (null: nothing), errno kept.
// The deepest kept folder of start's path (a whole step: start goes on past it), still found as
// kept: taken, its status now in *now; null when none is. One look at the watches.
Kept* take_deepest(const std::string& start, struct stat* now) {
  KeptTable& t = kept();
  Kept* best = nullptr;
  {
    LOCK_SCOPE(t.lock);
    if (!nothing_changed(t)) return nullptr;
    for (Kept& k : t.e)
      if (!k.gone && !k.path.empty() && k.path.size() < start.size() && start[k.path.size()] == '/' &&
          start.compare(0, k.path.size(), k.path) == 0 && (!best || k.path.size() > best->path.size()))
        best = &k;
    if (!best) return nullptr;
    ++best->users;
    best->used = ++t.clock;
  }
  if (stat(best->path.c_str(), now) == 0 && S_ISDIR(now->st_mode) && now->st_dev == best->dev &&
      now->st_ino == best->ino && now->st_uid == u_geteuid())
    return best;
  LOCK_SCOPE(t.lock);
  --best->users;
  let_go(best);
  return nullptr;
}

void give_back(Kept* k) {
  if (!k) return;
  const int err = errno;
  KeptTable& t = kept();
  {
    LOCK_SCOPE(t.lock);
    if (--k->users == 0 && k->gone) {
      if (k->fd >= 0) close(k->fd);
      *k = Kept{};
    }
  }
  errno = err;
}

// Lock held. Sets the watches of path's chain (every folder from "/"), then looks at each step
// once more: true when each is a folder of root's and the last is (dev, ino).
bool watch_chain(KeptTable& t, const std::string& path, dev_t dev, ino_t ino) {
  if (t.watch >= 0 && t.watches + 64 > kMaxWatches) let_all_go(t);
  if (t.watch < 0) t.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (t.watch < 0 || inotify_add_watch(t.watch, "/", kWatched) < 0) return false;
  struct stat st {};
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string step = path.substr(0, end);
    if (inotify_add_watch(t.watch, step.c_str(), kWatched) < 0) return false;
    ++t.watches;
    if (lstat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != u_geteuid()) return false;
    if (end == std::string::npos) break;
  }
  return st.st_dev == dev && st.st_ino == ino;
}

// Keeps path (plain, every step of it found root's by the walk), of identity (dev, ino), with
// its descriptor fd (then the table's, closed here when not kept) or -1. The least recently used
// entry no call is using makes room.
void keep(const std::string& path, dev_t dev, ino_t ino, int fd) {
  KeptTable& t = kept();
  LOCK_SCOPE(t.lock);
  nothing_changed(t);
  struct stat st;
  Kept* same = nullptr;
  for (Kept& k : t.e)
    if (!k.gone && k.path == path) same = &k;
  if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino || (same && same->fd >= 0))) {
    close(fd);  // not the folder the walk saw, or one is kept already
    return;
  }
  if (same) {  // kept already, without its descriptor: the same folder, its chain watched
    if (same->dev == dev && same->ino == ino && same->users == 0) std::swap(same->fd, fd);
    if (fd >= 0) close(fd);
    return;
  }
  Kept* slot = nullptr;
  for (Kept& k : t.e)
    if (!k.gone && k.users == 0 && (!slot || (!slot->path.empty() && (k.path.empty() || k.used < slot->used)))) slot = &k;
  if (slot && watch_chain(t, path, dev, ino)) {
    let_go(slot);
    *slot = Kept{path, fd, dev, ino, ++t.clock, 0, false};
    fd = -1;
  }
  if (fd >= 0) close(fd);
}

// ---- the walk -------------------------------------------------------------------------------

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
  bool controlled = false;  // users who could change what the path leads to: the owners of its
  uid_t controller = 0;     //   folders and of the links it meets; the first one,
  bool several = false;     //   and whether there is another
  bool picked = false;  // the road is this user's helper
  Owner pick{};
  bool at_link = false;  // chosen at a user's link: nothing is known past it
  bool missing = false;  // the last step is not there
  bool own_chain = true;  // every step so far root's and no link followed: `at` may be kept
  struct stat folder {};  // the folder reached (`at`), as looked at
  bool folder_seen = false;
  struct stat last {};    // the last step, as looked at (when it is there)
  Kept* from = nullptr;   // the kept folder the walk began at, taken
  std::string own_at;     // the deepest folder walked while every step was root's, no link
  struct stat own_folder {};  //   followed (past `from`), and its status: to keep
};

// Keeps the deepest folder of root's chain a walk went through past where it began (its
// descriptor not taken: for the walks that go on past it).
void keep_chain(const Seen& seen) {
  if (!seen.own_at.empty() && plain(seen.own_at)) keep(seen.own_at, seen.own_folder.st_dev, seen.own_folder.st_ino, -1);
}

void controls(Seen* seen, uid_t uid) {
  if (uid == u_geteuid()) return;
  if (seen->controlled && uid != seen->controller) seen->several = true;
  if (!seen->controlled) seen->controller = uid;
  seen->controlled = true;
}

// One step that is a link: false when the walk ends at it (the road chosen, or an error in
// road->err), else its target is put in its place.
bool through_link(const std::string& full, const std::string& name, bool last, const struct stat& st, std::string* at,
                  Steps* steps, int* links, Seen* seen, UFR_ROAD* road) {
  seen->own_chain = false;
  if (seen->other || st.st_uid != u_geteuid()) {  // the user's: the user's helper follows it
    controls(seen, st.st_uid);
    seen->picked = seen->at_link = road->at_link = true;
    seen->pick = seen->other ? seen->first : Owner{st.st_uid, st.st_gid};
    road->last_link = last;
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
  if (text[0] == '/') at->clear(), seen->folder_seen = false;
  steps->push(text);
  if (last && steps->empty()) steps->push(".");  // a link to "/"
  return true;
}

// The road once the walk has ended at folder `at`.
void choose(const std::string& at, Seen* seen, UFR_ROAD* road) {
  const uid_t me = u_geteuid();
  road->dir = at.empty() ? "/" : at;
  const auto look = [&] {  // the folder, where the walk came to it otherwise than by a step
    if (!seen->folder_seen) seen->folder_seen = lstat(road->dir.c_str(), &seen->folder) == 0;
    road->dir_dev = seen->folder.st_dev;
    road->dir_ino = seen->folder.st_ino;
    return seen->folder_seen;
  };
  if (seen->folder_seen) look();
  if (!seen->picked && seen->missing && look() && seen->folder.st_uid != me) {
    seen->picked = true;  // a missing file goes by its folder
    seen->pick = Owner{seen->folder.st_uid, seen->folder.st_gid};
  }
  if (!seen->picked && seen->other) {
    seen->picked = true;
    seen->pick = seen->first;
  }
  road->helper = seen->picked;
  road->uid = seen->pick.uid;
  road->gid = seen->pick.gid;
  // Others than that user control the path: its helper acts on the folder the walk saw, which
  // needs a walk that saw the last step (past a user's link nothing is known).
  if (road->helper && seen->controlled && (seen->several || seen->controller != road->uid)) {
    road->walked = !seen->at_link && look();
    if (!road->walked) {  // no one user may follow it safely
      road->helper = false;
      road->err = seen->at_link ? EACCES : ENOENT;
    }
  }
}

// The walk of start (absolute). A walk begins at the deepest kept folder of start's folder
// (taken in seen->from), else at "/".
void walk_from(const std::string& start, bool follow_last, UFR_ROAD* road, Seen* seen) {
  *road = UFR_ROAD{};
  const size_t n = start.size();
  if (n > 0 && start[n - 1] == '/') follow_last = true;  // "x/" names what x leads to
  const uid_t me = u_geteuid();
  std::string at;  // the steps walked, none of them a link ("" for "/")
  Steps steps;
  if ((seen->from = take_deepest(start, &seen->folder))) {
    at = seen->from->path;
    seen->folder_seen = true;
  }
  steps.push(std::string_view(start).substr(at.size()));
  if (steps.empty()) steps.push(".");  // "/" itself
  int links = 0;
  while (!steps.empty() && !road->err) {
    const std::string name = steps.pop();
    const bool last = steps.empty();
    if (!last && name == ".") continue;
    if (!last && name == "..") {  // the folder above the one reached: no link is on the way
      at.resize(at.empty() ? 0 : at.rfind('/'));
      seen->folder_seen = false;
      continue;
    }
    const std::string full = joined(at, name);
    struct stat st;
    // In the folder the walk began at, the name is looked at there: its path was looked at.
    const bool in_kept = seen->from && seen->from->fd >= 0 && at == seen->from->path;
    if ((in_kept ? fstatat(seen->from->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) : lstat(full.c_str(), &st)) != 0) {
      seen->missing = errno == ENOENT && last;
      road->err = seen->missing ? 0 : errno;
      road->name = name;
      break;
    }
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      if (through_link(full, name, last, st, &at, &steps, &links, seen, road)) continue;
      break;
    }
    if (last) {
      seen->last = st;
      road->name = name;
      road->exists = true;
      road->dev = st.st_dev;
      road->ino = st.st_ino;
      road->last_link = S_ISLNK(st.st_mode);
      if (st.st_uid != me) {  // an existing file goes by its owner
        seen->picked = true;
        seen->pick = Owner{st.st_uid, st.st_gid};
      }
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      road->err = ENOTDIR;
      break;
    }
    controls(seen, st.st_uid);
    if (!seen->other && st.st_uid != me) {
      seen->other = true;
      seen->first = Owner{st.st_uid, st.st_gid};
    }
    if (st.st_uid != me) seen->own_chain = false;
    at = full;
    seen->folder = st;
    seen->folder_seen = true;
    if (seen->own_chain) seen->own_at = at, seen->own_folder = st;
  }
  choose(at, seen, road);
}

}  // namespace

int road_walk(const char* path, bool follow_last, UFR_ROAD* road) {
  std::string start;
  if (!path[0]) {
    *road = UFR_ROAD{};
    road->err = ENOENT;
    return 0;
  }
  if (!absolute(path, &start)) return -1;
  Seen seen;
  walk_from(start, follow_last, road, &seen);
  give_back(seen.from);
  return 0;
}

void road_forget_kept() {
  KeptTable& t = kept();
  LOCK_SCOPE(t.lock);
  let_all_go(t);
}

namespace {

// ---- root's own calls ---------------------------------------------------------------------

// The road's folder opened with no link followed and found root's still (the kept one's when
// the walk began there): its descriptor (O_PATH; *kept_fd when it is the kept one's, not to be
// closed), -1 with errno, or kAgain.
int own_folder(const UFR_ROAD& r, const Seen& seen, bool* kept_fd) {
  *kept_fd = seen.from && seen.from->fd >= 0 && seen.from->path == r.dir;
  if (*kept_fd) return seen.from->fd;
  int fd = open_no_links(r.dir.c_str(), O_PATH | O_DIRECTORY, 0, road_descriptor_walk.load(std::memory_order_relaxed));
  if (fd < 0) return errno == ELOOP ? kAgain : -1;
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
  U_OPENED* o;   // an open's: what else it learns, or null
};

// Whether a file of root's found in dir stays the one opened: a folder no other user may
// write (only root renames in it), or a sticky one (only the file's owner may).
bool closed_folder(const struct stat& dir) {
  return !(dir.st_mode & (S_IWGRP | S_IWOTH)) || (dir.st_mode & S_ISVTX);
}

// An open in dir (the road's folder, found root's), not following a last link the walk did not
// follow; truncated only once the file is found root's, so that a file put there since is left
// whole for its owner's helper. Opened non-blocking, so that a FIFO put there since never holds
// root's call: a FIFO with no reader is looked at (O_PATH) and, found root's, opened as asked.
// In a folder only root changes, a regular file of root's the walk saw (or none, in one no other
// user may write) is opened as asked at once.
int own_open(int dir, const UFR_ROAD& r, const Seen& seen, const Call& c) {
  const int flags = c.flags;
  const bool kept_folder = seen.from && seen.from->fd == dir && closed_folder(seen.folder);
  const bool as_seen = kept_folder && !r.opaque && !r.last_link &&
                       (r.exists ? S_ISREG(seen.last.st_mode) && seen.last.st_uid == u_geteuid()
                                 : !(seen.folder.st_mode & (S_IWGRP | S_IWOTH)));
  if (as_seen) {
    const int fd = openat(dir, r.name.c_str(), flags | O_NOFOLLOW, c.mode);
    if (fd >= 0 && c.o && r.exists) c.o->known = true, c.o->st = seen.last;
    return fd >= 0 || errno != ELOOP ? fd : kAgain;
  }
  const bool cut = (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY;
  const bool wait = !(flags & O_NONBLOCK);
  const int f = (cut ? flags & ~O_TRUNC : flags) | (r.opaque ? 0 : O_NOFOLLOW);
  int fd = openat(dir, r.name.c_str(), f | O_NONBLOCK, c.mode);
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

// "/proc/self/fd/<fd>": the very file a descriptor of this process is open on.
std::string open_file(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A change of times or mode on the very file found root's (reached through a descriptor).
int own_attr(int dir, const UFR_ROAD& r, const Call& c) {
  const int fd = openat(dir, r.name.c_str(), O_PATH | O_CLOEXEC | (r.opaque ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat st;
  int res = fstat(fd, &st) != 0 ? -1 : 0;
  if (res == 0 && !r.opaque && (S_ISLNK(st.st_mode) || st.st_uid != u_geteuid())) res = kAgain;
  const std::string file = open_file(fd);
  if (res == 0)
    res = c.op == Op::kChmod ? chmod(file.c_str(), mode_t(c.mode)) : utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
  close_keep_errno(fd);
  return res;
}

int own_call(int dir, const UFR_ROAD& r, const Seen& seen, const Call& c) {
  switch (c.op) {
    case Op::kOpen: return own_open(dir, r, seen, c);
    case Op::kMkdir: return own_mkdir(dir, r, c.mode);
    case Op::kUtimens:
    case Op::kChmod: return own_attr(dir, r, c);
    case Op::kUnlink:
    case Op::kRmdir: break;
  }
  return unlinkat(dir, r.name.c_str(), c.op == Op::kRmdir ? AT_REMOVEDIR : 0);
}

// ---- the helper's calls ---------------------------------------------------------------------
// By path (start, absolute) when the road's user alone controls it; else on the walked folder.

UFR_WALK walk_of(const UFR_ROAD& r) {
  return UFR_WALK{r.uid, r.gid, r.dir.c_str(), r.dir_dev, r.dir_ino, r.name.c_str(), r.exists ? r.dev : 0,
                  r.exists ? r.ino : 0};
}

int walked_call(const UFR_ROAD& r, const Call& c) {
  const UFR_WALK w = walk_of(r);
  switch (c.op) {
    case Op::kOpen: return ufr_walked(w, kWalkedOpen, c.flags, c.mode, nullptr, c.o ? &c.o->own : nullptr);
    case Op::kUnlink: return ufr_walked(w, kWalkedUnlink, 0, 0, nullptr);
    case Op::kRmdir: return ufr_walked(w, kWalkedRmdir, 0, 0, nullptr);
    case Op::kMkdir: return ufr_walked(w, kWalkedMkdir, c.mode, 0, nullptr);
    case Op::kUtimens: return ufr_walked(w, kWalkedUtimens, 0, 0, nullptr);
    case Op::kChmod: return ufr_walked(w, kWalkedChmod, c.mode, 0, nullptr);
  }
  return -1;
}

int helper_call(const UFR_ROAD& r, const char* path, const Call& c) {
  if (r.walked) return walked_call(r, c);
  switch (c.op) {
    case Op::kOpen: return ufr_open(c.code, r.uid, r.gid, path, c.flags, c.mode, c.o ? &c.o->own : nullptr);
    case Op::kUnlink: return ufr_path_call(UFR_UNLINK, r.uid, r.gid, path);
    case Op::kRmdir: return ufr_path_call(UFR_RMDIR, r.uid, r.gid, path);
    case Op::kMkdir: return ufr_mkdir(r.uid, r.gid, path, c.mode);
    case Op::kUtimens: return ufr_path_call(UFR_UTIMENS, r.uid, r.gid, path);
    case Op::kChmod: return ufr_chmod(r.uid, r.gid, path, mode_t(c.mode));
  }
  return -1;
}

// ---- the calls --------------------------------------------------------------------------------

// Lets go of every kept folder whose path leads into dir (a change met under it): the next walk
// looks at every step again.
void forget_under(const std::string& dir) {
  KeptTable& t = kept();
  LOCK_SCOPE(t.lock);
  for (Kept& k : t.e)
    if (!k.gone && !k.path.empty() && dir.compare(0, k.path.size(), k.path) == 0) let_go(&k);
}

// An open in a kept folder no other user may write, of a regular file of root's there or of
// none: one look at the name and the open, with nothing else between (only root changes the
// folder). False, nothing done, when the open is not so.
bool kept_open(const std::string& start, const Call& c, int* res) {
  const size_t slash = start.rfind('/');
  if (slash == 0 || slash == std::string::npos) return false;
  const char* name = start.c_str() + slash + 1;  // the folder is kept only when plain
  if (!*name || !std::strcmp(name, ".") || !std::strcmp(name, "..")) return false;
  struct stat folder, st;
  Kept* k = take_kept(std::string_view(start).substr(0, slash), &folder);
  if (!k || k->fd < 0 || !closed_folder(folder)) {
    give_back(k);
    return false;
  }
  const bool there = fstatat(k->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool as_seen = there ? S_ISREG(st.st_mode) && st.st_uid == u_geteuid()
                             : errno == ENOENT && !(folder.st_mode & (S_IWGRP | S_IWOTH));
  if (as_seen) {
    if (void (*hook)(const char*) = road_call_hook.load()) hook(start.c_str());
    *res = openat(k->fd, name, c.flags | O_NOFOLLOW, c.mode);
    if (c.o) {
      *c.o = U_OPENED{};
      if (*res >= 0 && there) c.o->known = true, c.o->st = st;
    }
  }
  give_back(k);
  return as_seen && (*res >= 0 || errno != ELOOP);  // a link put there since: the walk
}

// The walk, then the helper's call, or root's own walked again while it meets a change.
int on_road(const char* path, bool follow_last, const Call& c) {
  std::string start;
  if (!path[0]) errno = ENOENT;
  if (!path[0] || !absolute(path, &start)) return -1;
  if (int res; c.op == Op::kOpen && kept_open(start, c, &res)) return res;
  for (int walk = 0; walk < kRoadWalks; ++walk) {
    UFR_ROAD r;
    Seen seen;
    walk_from(start, follow_last, &r, &seen);
    if (c.o) *c.o = U_OPENED{};
    int res;
    if (void (*hook)(const char*) = road_call_hook.load(); hook && !r.err) hook(path);
    if (r.helper) {
      give_back(seen.from);
      keep_chain(seen);  // where root's folders end, for the next walk
      res = helper_call(r, start.c_str(), c);
      if (res < 0 && errno == ESTALE && r.walked) continue;  // changed since the walk: walk again
      return res;
    }
    if (r.err) {
      give_back(seen.from);
      errno = r.err;
      return -1;
    }
    // Through its folder, opened with no link followed and found root's: a folder a user put
    // in its place since the walk walks again.
    bool kept_fd = false;
    const int dir = res = own_folder(r, seen, &kept_fd);
    if (dir >= 0) {
      res = own_call(dir, r, seen, c);
      const int err = errno;
      if (!kept_fd && seen.own_chain && r.dir.size() > 1 && plain(r.dir))
        keep(r.dir, r.dir_dev, r.dir_ino, dir);  // the chain only root changes, for the next call
      else if (!kept_fd)
        close(dir);
      errno = err;
    }
    give_back(seen.from);
    if (res != kAgain) return res;
    forget_under(r.dir);
  }
  errno = EAGAIN;  // changed under every walk
  return -1;
}

// A rename on root's own road, between the two folders.
int own_rename(const UFR_ROAD& a, const Seen& sa, const UFR_ROAD& b, const Seen& sb) {
  bool ka = false, kb = false;
  const int from = own_folder(a, sa, &ka);
  if (from < 0) return from;
  const int to = own_folder(b, sb, &kb);
  int res = to;
  if (to >= 0) {
    res = renameat(from, a.name.c_str(), to, b.name.c_str());
    if (!kb) close_keep_errno(to);
  }
  if (!ka) close_keep_errno(from);
  return res;
}

int rename_walked(const UFR_ROAD& a, const UFR_ROAD& b) {
  const bool one_folder = a.dir_dev == b.dir_dev && a.dir_ino == b.dir_ino && a.dir == b.dir;
  if (!a.walked || !b.walked || !one_folder) {
    errno = EXDEV;  // the helper may act in the one folder it checks
    return -1;
  }
  return ufr_walked(walk_of(a), kWalkedRename, 0, 0, b.name.c_str());
}

}  // namespace

int road_open(int32_t code, const char* path, int flags, int mode, U_OPENED* o) {
  // An open that may create follows no last link where it would create the file exclusively.
  const bool follow = !(flags & O_NOFOLLOW) && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
  return on_road(path, follow, Call{Op::kOpen, flags | (code == UFR_OPEN64 ? O_LARGEFILE : 0), mode, code, o});
}

int road_unlink(const char* path) { return on_road(path, false, Call{Op::kUnlink, 0, 0, 0, nullptr}); }
int road_rmdir(const char* path) { return on_road(path, false, Call{Op::kRmdir, 0, 0, 0, nullptr}); }
int road_mkdir(const char* path, int mode) { return on_road(path, false, Call{Op::kMkdir, 0, mode, 0, nullptr}); }
int road_utimens(const char* path) { return on_road(path, true, Call{Op::kUtimens, 0, 0, 0, nullptr}); }
int road_chmod(const char* path, mode_t mode) {
  return on_road(path, true, Call{Op::kChmod, 0, int(mode), 0, nullptr});
}

int road_rename(const char* from, const char* to) {
  std::string a_path, b_path;
  if (!from[0] || !to[0]) errno = ENOENT;
  if (!from[0] || !to[0] || !absolute(from, &a_path) || !absolute(to, &b_path)) return -1;
  for (int walk = 0; walk < kRoadWalks; ++walk) {
    UFR_ROAD a, b;
    Seen sa, sb;
    walk_from(a_path, false, &a, &sa);
    walk_from(b_path, false, &b, &sb);
    const auto done = [&] { give_back(sa.from), give_back(sb.from); };
    if (a.helper != b.helper || (a.helper && a.uid != b.uid)) {
      done();
      errno = EXDEV;  // no one user may make both changes
      return -1;
    }
    if (a.helper) {
      done();
      if (void (*hook)(const char*) = road_call_hook.load()) hook(from);
      const int res = a.walked || b.walked ? rename_walked(a, b) : ufr_rename(b.uid, b.gid, a_path.c_str(), b_path.c_str());
      if (res < 0 && errno == ESTALE) continue;
      return res;
    }
    if (a.err || b.err) {
      done();
      errno = a.err ? a.err : b.err ? b.err : ENOENT;
      return -1;
    }
    if (void (*hook)(const char*) = road_call_hook.load()) hook(from);
    const int res = own_rename(a, sa, b, sb);
    done();
    if (res != kAgain) return res;
    forget_under(a.dir);
    forget_under(b.dir);
  }
  errno = EAGAIN;
  return -1;
}

// ---- a file's folder, for the calls relative to it ---------------------------------------------

namespace {

// The folder and name of the last step of path (EISDIR for none: "", "." or ".."; "." for a
// name without a folder).
bool split_last(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (!name->empty() && *name != "." && *name != "..") return true;
  errno = EISDIR;
  return false;
}

// Not as root, where a path's links are the process's own: the place of path's file, a last link
// followed to the file it leads to, or to the missing one it names, as an open follows it.
std::string followed(const char* path) {
  std::string at = path;
  for (int hop = 0; hop < kRoadLinks; ++hop) {
    struct stat sb;
    if (lstat(at.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) break;
    if (char* real = realpath(at.c_str(), nullptr)) {
      at = real;
      free(real);
      break;
    }
    char to[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), to, sizeof to - 1);
    if (n <= 0) break;
    to[n] = 0;
    const size_t slash = at.rfind('/');
    at = to[0] == '/' || slash == std::string::npos ? std::string(to) : at.substr(0, slash + 1) + to;
  }
  return at;
}

char* copy_name(const std::string& s) {
  auto* c = static_cast<char*>(std::malloc(s.size() + 1));
  if (c) std::memcpy(c, s.c_str(), s.size() + 1);
  return c;
}

// On a helper's road: the folder opened by that helper, which passes this process its descriptor.
int helpers_folder(const UFR_ROAD& r, const std::string& start, U_DIR* d) {
  std::string folder, name;
  if (r.walked) {
    name = r.name;
    d->hfd = ufr_walked(walk_of(r), kWalkedFolder, 0, 0, nullptr, &d->fd);
  } else if (!r.at_link && split_last(r.dir == "/" ? "/" + r.name : r.dir + "/" + r.name, &folder, &name)) {
    d->hfd = ufr_open(UFR_OPEN, r.uid, r.gid, folder.c_str(), O_PATH | O_DIRECTORY, 0, &d->fd);  // the walk saw it
  } else if (r.at_link && split_last(start, &folder, &name)) {
    d->hfd = ufr_open(UFR_OPEN, r.uid, r.gid, folder.c_str(), O_PATH | O_DIRECTORY, 0, &d->fd);
    d->link = r.last_link;  // the helper's to follow, with its user's rights
  }
  if (d->hfd >= 0 && d->fd < 0) {  // no copy came
    const int err = errno;
    u_close(d->hfd);
    d->hfd = -1;
    errno = err;
  }
  if (d->hfd < 0) return -1;
  d->owner = r.uid;
  d->name = copy_name(name);
  return 0;
}

}  // namespace

int u_dir_open(const char* path, bool follow_last, U_DIR* d) {
  *d = U_DIR{};
  std::string start, folder, name;
  if (!ufr_installed()) {
    if (!split_last(follow_last ? followed(path) : std::string(path), &folder, &name)) return -1;
    d->fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    d->name = d->fd >= 0 ? copy_name(name) : nullptr;
    return d->fd >= 0 ? 0 : -1;
  }
  if (!path[0]) errno = ENOENT;
  if (!path[0] || !absolute(path, &start)) return -1;
  for (int walk = 0; walk < kRoadWalks; ++walk) {
    UFR_ROAD r;
    Seen seen;
    walk_from(start, follow_last, &r, &seen);
    if (void (*hook)(const char*) = road_call_hook.load()) hook(path);
    if (r.helper) {
      give_back(seen.from);
      keep_chain(seen);
      if (helpers_folder(r, start, d) == 0) return 0;
      if (errno == ESTALE && r.walked) continue;
      return -1;
    }
    bool kept_fd = false;
    const int fd = r.err ? -1 : own_folder(r, seen, &kept_fd);
    const int own = kept_fd ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd;
    const int err = r.err ? r.err : errno;
    give_back(seen.from);
    if (fd == kAgain) {
      forget_under(r.dir);
      continue;
    }
    if (own < 0) {
      errno = err;
      return -1;
    }
    if (!r.opaque && !split_last(r.name, &folder, &name)) {
      close_keep_errno(own);
      return -1;
    }
    d->fd = own;
    d->name = copy_name(r.name);
    d->link = r.opaque;
    return 0;
  }
  errno = EAGAIN;
  return -1;
}

int u_dir_openat(const U_DIR* d, const char* name, int flags, int mode, int* own) {
  if (d->hfd >= 0) return ufr_openat(d->hfd, name, flags, mode, own);
  if (own) *own = -1;
  return openat(d->fd, name, flags | O_CLOEXEC, mode);
}

int u_dir_rename(const U_DIR* d, const char* from, const char* to) {
  if (d->hfd >= 0) return ufr_renameat(d->hfd, from, to);
  return renameat(d->fd, from, d->fd, to);
}

int u_dir_unlink(const U_DIR* d, const char* name) {
  if (d->hfd < 0) return unlinkat(d->fd, name, 0);
  pid_t pid = 0;
  int ctl = -1;
  if (ufr_unlinkat(d->hfd, name) == 0) return 0;
  if (ufr_helper_of(d->hfd, &pid, &ctl)) return -1;  // the helper's own answer
  return remove_temp_file(d->fd, name, d->owner);   // its helper lost: what its user could do
}

void u_dir_close(U_DIR* d) {
  const int err = errno;
  if (d->fd >= 0) close(d->fd);
  if (d->hfd >= 0) u_close(d->hfd);
  std::free(d->name);
  *d = U_DIR{};
  errno = err;
}

}  // namespace tq
