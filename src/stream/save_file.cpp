// A save's file: the open that learns what a failure must undo, the close, and the undo
// (see save_file.h). What undoes a save in progress is noted in its slot of
// platform/save_guard.h too, each within a step, so that an end of the process in the middle
// of the save undoes it the same way.
#include "stream/save_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "platform/d_alloc.h"
#include "platform/file.h"
#include "platform/rules.h"
#include "platform/save_guard.h"
#include "platform/tick.h"
#include "stream/file_stream.h"
#include "stream/stream_write.h"
#include "text/l_string.h"

namespace tq {

std::atomic<void (*)()> save_keep_hook{nullptr};
std::atomic<void (*)()> save_kept_hook{nullptr};
std::atomic<void (*)()> save_lock_hook{nullptr};

namespace {

// The last element of a path, within it.
const char* entry_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The file itself, or a new file beside it for a truncating save of a file a rename keeps:
// the stream, or null with errno (r released). *own: a helper's own descriptor of the file
// opened in place, passed to this process (-1 otherwise).
STREAM* open_save_file(const char* path, int flags, int perm, FILE_REPLACE* r, int* own) {
  // O_EXCL counts only with O_CREAT (the open then refuses an existing file); alone it
  // changes nothing for a regular file, which the open truncates.
  // With O_APPEND too: the emptied file's end is its start, so the new content is the same.
  const bool whole = (flags & O_TRUNC) && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
  int road = 1;
  if (whole)
    road = begin_replace(path, r);
  else
    init_replace(path, r);
  STREAM* st = nullptr;
  U_OPENED o;
  if (road == 0) st = open_replace_stream(r);
  if (road == 1) st = s_open_file_as(path, flags, perm, &o);
  if (!st) end_replace(r);
  if (st && road == 1 && o.own >= 0) std::swap(*own, o.own);
  if (o.own >= 0) close(o.own);
  return st;
}

// The file made by a helper lost on the way: its identity is not known (0), and it is removed
// only while empty.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Makes the file at path, exclusively (follow: through a last link that leads to no file, where
// it leads), relative to its folder opened first by the road its files take (here, or by its
// user's helper), and notes it as this save's to remove on failure, in one step of the save's
// slot: what a failure or the end of the process removes is found from that folder, never by the
// path again. Through a helper, the helper is noted first, and the file before it is made (its
// identity not known yet): an end of the process ends the helper before it looks, so a file the
// helper makes is never left by an ended run. EEXIST when the name is taken (for follow: also a
// link its helper would follow, which is not this call's to make).
STREAM* make_file(const char* path, bool follow, int flags, int perm, SAVE_FILE* f) {
  FILE_REPLACE& r = f->rp;
  const int g = r.guard;
  init_replace(path, &r);
  if (u_dir_open(path, follow, &r.dir) != 0 || r.dir.link) {
    const int err = r.dir.link ? EEXIST : errno;
    end_replace(&r);
    errno = err;
    return nullptr;
  }
  const bool helper = r.dir.hfd >= 0;
  const bool unlocked = (flags & O_APPEND) != 0;
  const int oflags = (flags | O_CREAT | O_EXCL | O_NOFOLLOW) & ~O_NONBLOCK;
  // Here the making and its note are split by no undo on this thread; through a helper the file
  // is noted before it is made, and a wait on the helper defers no signal.
  std::optional<SaveSignalsHeld> held;
  if (!helper) held.emplace();
  if (!save_step_begin(g)) {
    end_replace(&r);
    errno = ECANCELED;  // the process is ending
    return nullptr;
  }
  pid_t pid = 0;
  int ctl = -1;
  if (u_helper_of(r.dir.hfd, &pid, &ctl)) {
    save_guard_helper(g, pid, ctl);
    save_guard_made(g, r.dir.fd, r.dir.name, 0, 0, unlocked, r.dir.owner);
  }
  int own = -1;
  const int fd = u_dir_openat(&r.dir, r.dir.name, oflags, perm, helper ? &own : nullptr);
  int err = errno;
  if (!helper) own = fd;
  struct stat sb {};
  Identity id;
  if (own >= 0 && fstat(own, &sb) == 0 && (!helper || sb.st_uid == r.dir.owner)) id = Identity{sb.st_dev, sb.st_ino};
  STREAM* st = fd >= 0 ? s_open_file_descripter(fd, &s_file_table) : nullptr;
  if (st) {
    f->made = copy_str(path);
    f->made_entry = copy_str(r.dir.name);
    f->made_dir = r.dir.fd;  // the save's now, released with its slot
    r.dir.fd = -1;
    f->dev = id.dev;
    f->ino = id.ino;
    f->made_unlocked = unlocked;
    f->made_owner = r.dir.owner;
    save_guard_made(g, f->made_dir, f->made_entry, id.dev, id.ino, unlocked, f->made_owner);
    if (helper && own >= 0) f->passed = own;
  } else {
    if (fd >= 0) {
      u_close(fd);
      remove_made_file(r.dir.fd, r.dir.name, id.dev, id.ino, false, r.dir.owner);
      err = EMFILE;
    }
    if (helper && own >= 0) close(own);
    save_guard_made(g, -1, nullptr, 0, 0);
  }
  save_step_end(g);
  if (!st) end_replace(&r);
  errno = err;
  return st;
}

// Waits for lk's exclusive lock while another holds it: a blocking wait that an alarm on this
// thread breaks once a second, to give up once the bound of the tick clock has passed. False
// when it did.
bool wait_append_lock(int lk) {
  sigevent ev {};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = SIGALRM;
  ev._sigev_un._tid = pid_t(syscall(SYS_gettid));  // sigev_notify_thread_id, which glibc does not name
  timer_t timer;  // its alarm only breaks the wait: the pool's handler has no SA_RESTART
  const bool timed = timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0;
  const itimerspec every{{1, 0}, {1, 0}};
  if (timed) timer_settime(timer, 0, &every, nullptr);
  const uint32_t from = tick_now();
  bool held = true;
  while (flock(lk, LOCK_EX) != 0 && errno == EINTR)
    if (tick_now() - from >= uint32_t(kSaveLockWaitSeconds)) {
      held = false;
      break;
    }
  if (timed) timer_delete(timer);
  return held;
}

// Tries the lock of lk at once when it is a regular file and reads the file's state: 1 taken,
// or where the file system has no such locks (ENOLCK and the like: the save goes on as if it
// held it); 0 another holds it; -1 not a regular file, which keeps no lock and is never
// waited for.
int lock_at_once(int lk, struct stat* sb) {
  const bool at_once = flock(lk, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
  if (fstat(lk, sb) != 0 || !S_ISREG(sb->st_mode)) {
    flock(lk, LOCK_UN);  // let go at once: the stream's descriptor stays open
    return -1;
  }
  return at_once ? 1 : 0;
}

// Forgets the file the call made: another save appended to it, so a failure cuts it back.
void forget_made(SAVE_FILE* f) {
  d_f_ree(f->made);
  d_f_ree(f->made_entry);
  f->made = f->made_entry = nullptr;
  save_guard_made(f->rp.guard, -1, nullptr, 0, 0);
}

// The file the call made is this save's alone from its first write on (its lock held, or none
// to take): a failure removes it whatever it holds. Within a step of the slot.
void made_ours(SAVE_FILE* f) {
  f->made_unlocked = false;
  if (f->made) save_guard_made(f->rp.guard, f->made_dir, f->made_entry, f->dev, f->ino, false, f->made_owner);
}

// The lock held, what a failure undoes, within a step of the slot (this process's own calls
// only): a file the call made that holds another save's append is cut back, not removed.
void note_locked_here(SAVE_FILE* f, int fd, int64_t size) {
  if (f->made && size > 0) forget_made(f);
  made_ours(f);
  f->old_size = size;
  f->cut = !f->made;
  f->cut_fd = fd;
  if (f->cut) save_guard_append(f->rp.guard, fd, f->lock_fd, size);
}

// Then, within the same step, the helper writing an appended file is noted in the slot: an
// ending undo ends it before it cuts the file back through the lock's descriptor.
void note_locked_by_helper(SAVE_FILE* f, int fd) {
  pid_t pid = 0;
  int ctl = -1;
  if (f->cut && f->own_lock && u_helper_of(fd, &pid, &ctl)) save_guard_helper(f->rp.guard, pid, ctl);
}

void note_locked(SAVE_FILE* f, int fd, int64_t size) {
  note_locked_here(f, fd, size);
  note_locked_by_helper(f, fd);
}

// Writes go on without the append lock (none to take).
int start_unlocked(SAVE_FILE* f) {
  if (f->made_unlocked && save_step_begin(f->rp.guard)) {
    made_ours(f);
    save_step_end(f->rp.guard);
  }
  return 0;
}

// The slot first, so no undo at the end of the process meets a descriptor closed after it (one
// under way keeps them: the process is ending). The lock goes after the save's own undo, let
// go explicitly, as a child may hold a copy of its descriptor for a moment. False when the
// undo at the end of the process took the save first.
bool release(SAVE_FILE* f) {
  const bool kept = save_guard_release(f->rp.guard);
  if (kept && f->lock_fd >= 0) {
    flock(f->lock_fd, LOCK_UN);
    if (f->own_lock) close(f->lock_fd);
  }
  if (kept && f->made_dir >= 0) close(f->made_dir);
  if (f->passed >= 0 && f->passed != f->lock_fd) close(f->passed);
  if (f->helper_pidfd >= 0) close(f->helper_pidfd);
  d_f_ree(f->made);
  d_f_ree(f->made_entry);
  d_f_ree(f->path);
  return kept;
}

// A helper's file whose helper was lost meanwhile (the helper layer serves its descriptor no
// more: not the helper's own failure, whatever its errno) is cut through the lock's
// descriptor, the helper's own (opened with its user's rights), only once the helper is known
// to have ended: ended here first (its process, not a pid that may have been reused), so that
// none of its writes lands after the cut. True when it was cut.
bool helper_gone_cut(const SAVE_FILE* f) {
  pid_t pid = 0;
  int ctl = -1;
  if (f->helper_pidfd < 0 || u_helper_of(f->cut_fd, &pid, &ctl)) return false;
  bool ended = false;
  if (syscall(SYS_pidfd_send_signal, f->helper_pidfd, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) {
    pollfd p{f->helper_pidfd, POLLIN, 0};  // readable once it has ended
    int n;
    while ((n = poll(&p, 1, kSaveUndoWaitSeconds * 1000)) < 0 && errno == EINTR) {
    }
    ended = n == 1;
  }
  const bool cut = ended && ftruncate(f->lock_fd, off_t(f->old_size)) == 0;
  errno = EIO;
  return cut;
}

// An undo that fails is told on standard error: the reply's error does not say it. The file
// the call made is found from its folder as it was when made, never by its path again.
void undo(const SAVE_FILE* f) {
  if (f->cut && u_ftruncate(f->cut_fd, f->old_size) != 0 && !(f->own_lock && helper_gone_cut(f)))
    std::fprintf(stderr, "%s: cannot cut %s back to %lli bytes: %s\n", f->word, f->path, (long long)f->old_size,
                 std::strerror(errno));
  if (f->made && remove_made_file(f->made_dir, f->made_entry, f->dev, f->ino, f->made_unlocked, f->made_owner) != 0)
    std::fprintf(stderr, "%s: cannot remove %s: %s\n", f->word, f->made, std::strerror(errno));
}

}  // namespace

// A file that is there is opened as it is; only when there is none does the open make it,
// exclusively. Through a link that leads to no file (the open without O_CREAT followed it,
// so the system lets it be followed), the file is made, so, where the link leads.
STREAM* open_save_stream(const char* path, int flags, int perm, const char* word, SAVE_FILE* f) {
  *f = SAVE_FILE{.word = word, .path = copy_str(path), .flags = flags};
  f->rp.guard = save_guard_take();
  const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  STREAM* st = exclusive ? nullptr : open_save_file(path, flags & ~O_CREAT, perm, &f->rp, &f->passed);
  if (!st && (exclusive || errno == ENOENT) && (flags & O_CREAT)) {
    st = make_file(path, false, flags, perm, f);
    if (!st && errno == EEXIST && !exclusive) {
      // A link that leads to no file: made where it leads, found by the road (a link a helper
      // follows is that helper's, with its user's rights: the open below).
      st = make_file(path, true, flags, perm, f);
      // Made meanwhile by another: not this call's to remove.
      if (!st && errno == EEXIST) st = open_save_file(path, flags, perm, &f->rp, &f->passed);
    }
  }
  if (!st) {
    const int err = errno;
    release(f);
    if (err == ECANCELED) f->refused = err;
    f->err = err;
    errno = err;
  }
  return st;
}

int start_save_writes(STREAM* st, SAVE_FILE* f) {
  f->started = true;
  // A new file renamed over the old one (trunc with append) leaves the old one whole itself.
  const int fd = (f->flags & O_APPEND) && !f->rp.temp ? s_get_fid(st) : -1;
  // The lock is the stream's own descriptor's, which outlives the save's undo (see the close).
  const bool own = fd >= 0 && u_is_helper_fd(fd);
  int lk = fd;
  if (own) {  // the helper's own descriptor of the file: the one it passed as it opened it, or now
    lk = f->passed >= 0 ? f->passed : u_pass(fd);
    f->passed = -1;
    if (lk < 0) {
      f->err = errno;
      return -1;
    }
    pid_t pid = 0;  // its process, known before any cut after its loss may need to end it
    int ctl = -1;
    if (f->helper_pidfd < 0 && u_helper_of(fd, &pid, &ctl) && pid > 0)
      f->helper_pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  }
  if (lk < 0) return start_unlocked(f);
  f->lock_fd = lk;
  f->own_lock = own;
  const int g = f->rp.guard;
  struct stat sb {};
  int locked;
  {  // a lock free at once and the note that the file made is the save's own are one step
    std::optional<SaveSignalsHeld> held(std::in_place);  // across this process's own calls only
    if (!save_step_begin(g)) {
      errno = f->refused = ECANCELED;  // the process is ending
      return -1;
    }
    locked = lock_at_once(lk, &sb);
    if (void (*hook)() = save_lock_hook.load(); hook && locked == 1) hook();
    if (locked == 1) note_locked(f, fd, sb.st_size);
    save_step_end(g);
  }
  if (locked < 0) {
    f->lock_fd = -1;
    if (own) close(lk);
    return start_unlocked(f);
  }
  if (locked == 0) {  // another save holds it: waited for outside the step
    const bool held = wait_append_lock(lk);
    fstat(lk, &sb);  // what the holder left
    if (!save_step_begin(g)) {
      errno = f->refused = ECANCELED;
      return -1;
    }
    if (held) {
      note_locked(f, fd, sb.st_size);
    } else {
      forget_made(f);  // another save holds it still
      made_ours(f);
    }
    save_step_end(g);
    if (!held) {
      errno = f->refused = f->err = ETIMEDOUT;
      return -1;
    }
  }
  if (sb.st_nlink > 0) return 0;
  errno = f->err = ENOENT;  // removed meanwhile by the failed save that made it
  return -1;
}

int close_save_stream(STREAM* st, SAVE_FILE* f, bool keep) {
  // Written without the append lock, it may have mixed with another save's append.
  if (keep && !f->started && rule_checks_on())
    rule_broken("a save takes its file's append lock before it writes", __FILE__, __LINE__, f->path);
  // A stateful encoding's closing sequence goes out before the sync and the rename, not at
  // the close, where a failure to write it would go unseen behind a file already renamed.
  const bool ended = !keep || s_end_code(st) == 0;
  // A buffered stream (the root helper's file) sends its bytes later: they go out, or fail,
  // before the save answers, not unseen in the close.
  const bool sent = !keep || s_drain(st) == 0;
  const int lost = s_write_error(st);  // ECANCELED: a write the undo at the end of the process refused
  if (lost > 0 && !f->err) f->err = lost;
  bool ok = !keep || (ended && sent && lost == 0);
  if (ok && keep && f->rp.temp) ok = s_flush(st) == 0 && commit_replace(&f->rp) == 0;
  if (!ok && !f->err) f->err = errno ? errno : EIO;
  // An append is undone before the close, under its lock, through the stream's descriptor,
  // once what the close would still write (a closing sequence) is queued and what a buffered
  // stream still holds is let go. Any other save is undone after the close.
  const bool through_stream = f->lock_fd >= 0;
  if (through_stream && (!keep || !ok)) {
    s_end_code(st);
    if (s_drop_writes(st) != 0 && f->own_lock) {  // its helper holds the write past the bound
      u_end_helper(f->cut_fd);
      s_drop_writes(st);
    }
    undo(f);
  }
  if (!through_stream) {  // whose writes are no steps of the save (platform/save_guard.h)
    d_s_close(st);  // every buffered byte is out before the undo
    end_replace(&f->rp);
    if (!keep || !ok) undo(f);
  }
  if (void (*hook)() = save_keep_hook.load(); hook && keep && ok) hook();
  // Kept for good here, unless the undo at the end of the process took it first.
  const bool kept = release(f);
  if (void (*hook)() = save_kept_hook.load(); hook && kept && keep && ok) hook();
  if (through_stream) {
    if (kept) d_s_close(st);  // else that undo's slot names its descriptor: it stays open
    end_replace(&f->rp);
  }
  if (!kept && keep) ok = false;
  if (lost == ECANCELED || (!kept && keep)) f->refused = ECANCELED;
  return ok ? 0 : -1;
}

const char* save_refusal(const SAVE_FILE* f) {
  static_assert(kSaveLockWaitSeconds == 60, "the text names the bound");
  if (f->refused == ECANCELED) return "the run is ending";
  return f->refused == ETIMEDOUT ? "locked by another save past 60 s" : nullptr;
}

}  // namespace tq
