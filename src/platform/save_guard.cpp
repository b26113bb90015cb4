// The slots of the saves in progress and their undo at the end of the process (see
// save_guard.h). Everything the undo touches is in static slots, read through atomics or
// after taking a slot's step, and it calls only async-signal-safe functions.
#include "platform/save_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/startup.h"
#include "platform/ufr/wire.h"

namespace tq {

namespace {

enum : unsigned { kTemp = 1, kAppend = 2, kMade = 4, kUnlocked = 8 };  // what a slot notes
constexpr int kUndone = -1;  // a slot's step once the undo has run: no step begins again

struct Guard {
  std::atomic<bool> used;
  std::atomic<pid_t> owner;   // the process that took it last, 0 never taken
  std::atomic<int> step;      // 0 idle; the thread id of the step in progress; kUndone
  std::atomic<int> write_fd1; // the append's descriptor + 1; 0 none
  unsigned has;               // kTemp | kAppend | kMade | kUnlocked, written and read within a step
  int dir;
  char temp[NAME_MAX + 1];
  uid_t temp_owner;           // the user whose helper made it, kMadeHere: this process
  int cut_fd;
  int64_t old_size;
  int made_dir;               // the made file's folder, as it was when the file was made
  char made[NAME_MAX + 1];    // its entry there
  dev_t dev;
  ino_t ino;                  // 0: not known yet (a helper makes it): removed only while empty
  uid_t made_owner;           // the user whose helper made it, kMadeHere: this process
  std::atomic<pid_t> helper;  // the helper serving the save, 0 none
  std::atomic<int> helper_ctl1;  // the slot's copy of this process's end of its control socket + 1, 0 none
};

Guard guards[kSaveGuards];
std::atomic<int> guards_taken;  // slots in use: u_write looks at none while it is 0
std::atomic<int> undo_thread;   // the thread running the undo, 0 before
std::atomic<bool> undo_done;    // set once it has run

// The calling thread's id, asked of the system once per thread: a step costs two atomic
// operations, not two system calls. Initial-exec, so the interrupt handler reads it without
// an allocation.
__attribute__((tls_model("initial-exec"))) thread_local int own_id;

int thread_id() {
  if (own_id == 0) own_id = int(syscall(SYS_gettid));
  return own_id;
}

// This process's id, asked of the system once and again in a child after a fork (every fork
// here is the C library's, which runs the hook in the child before it returns there).
std::atomic<pid_t> own_pid;

pid_t process_id() {
  pid_t p = own_pid.load(std::memory_order_relaxed);
  if (p != 0) return p;
  static const bool forgotten_at_fork = pthread_atfork(nullptr, nullptr, [] { own_pid.store(0); }) == 0;
  p = getpid();
  if (forgotten_at_fork) own_pid.store(p, std::memory_order_relaxed);
  return p;
}

bool copy_text(char* to, size_t room, const char* from) {
  const size_t n = std::strlen(from);
  if (n >= room) return false;
  std::memcpy(to, from, n + 1);
  return true;
}

// What a slot notes is in place before its bit says so, and a bit is cleared before what it
// notes is written over: an undo run by a signal on the very thread that notes it (within its
// own step) reads it at once, and the compiler would otherwise set the bit first.
void noted() { std::atomic_signal_fence(std::memory_order_release); }

bool waited_too_long(const timespec& from) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec - from.tv_sec >= kSaveUndoWaitSeconds;
}

// Takes the slot's step for the undo: at once from an idle slot or from a step of this very
// thread (suspended under the undo, so not in progress), else once the step in progress
// ends or the undo's wait, from `from` on, is over.
std::atomic<bool> undo_waits;  // the undo waits for a step in progress on another thread

void take_for_undo(Guard& g, int me, const timespec& from) {
  for (;;) {
    int seen = 0;
    if (g.step.compare_exchange_strong(seen, kUndone, std::memory_order_acq_rel) || seen == kUndone) break;
    if (seen == me || waited_too_long(from)) {
      g.step.store(kUndone, std::memory_order_release);
      break;
    }
    undo_waits.store(true, std::memory_order_relaxed);
    sched_yield();
  }
  undo_waits.store(false, std::memory_order_relaxed);
}

// Whether the process is stopped (read from /proc: async-signal-safe calls only).
bool stopped(pid_t pid) {
  char path[32] = "/proc/";
  char digits[12];
  int n = 0;
  for (unsigned v = unsigned(pid); n == 0 || v > 0; v /= 10) digits[n++] = char('0' + v % 10);
  char* p = path + 6;
  while (n > 0) *p++ = digits[--n];
  std::memcpy(p, "/stat", 6);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  const ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (got <= 0) return false;
  buf[got] = 0;
  const char* close_paren = std::strrchr(buf, ')');  // "pid (name) state ..."
  return close_paren && (close_paren[2] == 'T' || close_paren[2] == 't');
}

// The helper's end, once it was sent the undo: it ends once its request in progress is done, or
// is ended outright (stopped, so it can finish nothing, or hung past the bound); false when it
// could not be waited for. Only a child of this process (a helper it started, its record not
// reaped) is waited for or killed: a pid noted wrongly never reaches another process, init
// least of all. The record's reaping stays the helper table's (WNOWAIT): the process is ending.
bool helper_ended(pid_t pid, const timespec& from) {
  siginfo_t si{};
  if (pid <= 1 || waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  bool killed = false;
  timespec at{};  // once ended outright, it has one more second to go
  for (;;) {
    si.si_pid = 0;
    if (waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (si.si_pid == pid) return true;
    if (!killed && (waited_too_long(from) || stopped(pid))) {
      kill(pid, SIGKILL);  // a stopped process ends too
      killed = true;
      clock_gettime(CLOCK_MONOTONIC, &at);
      at.tv_sec -= kSaveUndoWaitSeconds - 1;
    } else if (killed && waited_too_long(at)) {
      return false;  // in the kernel still (a disk that hangs): undone all the same
    }
    sched_yield();
  }
}


// Sends the slot's helper the undo message on the slot's copy of its control socket, taken out
// of the slot first (a save's thread then has none to close, so its number is never another
// file's meanwhile): the helper noted, to be waited for, or 0 when none is (told already, or with
// no socket to tell it on, its wait ends it).
pid_t tell_helper(Guard& g) {
  const int ctl = g.helper_ctl1.exchange(0, std::memory_order_acq_rel) - 1;
  if (ctl >= 0) {
    send(ctl, &kUfrUndoMessage, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    close(ctl);
  }
  return g.helper.load(std::memory_order_acquire);
}

// A helper's append is cut through the descriptor noted (the helper's own, passed to this
// process), only after the helper has ended.
void undo(const Guard& g) {
  if (g.has & kTemp) remove_temp_file(g.dir, g.temp, g.temp_owner);
  if (g.has & kAppend) ftruncate(g.cut_fd, off_t(g.old_size));
  if (g.has & kMade) remove_made_file(g.made_dir, g.made, g.dev, g.ino, g.has & kUnlocked, g.made_owner);
}

}  // namespace

namespace {

// Whether the entry sb of the folder dir is one the user owner could remove itself: owner's
// own regular file (never root's), in a folder of owner's or one anyone may write to (a sticky
// one lets each remove only their own). What a helper made is found in a folder the user
// chose: root removes there nothing the user could not.
bool users_to_remove(int dir, const struct stat& sb, uid_t owner) {
  struct stat d;
  if (owner == 0 || !S_ISREG(sb.st_mode) || sb.st_uid != owner || fstat(dir, &d) != 0) return false;
  return d.st_uid == owner ? (d.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR)
                           : (d.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

}  // namespace

int remove_made_file(int dir, const char* name, dev_t dev, ino_t ino, bool unlocked, uid_t owner) {
  struct stat sb;
  if (fstatat(dir, name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) return 0;
  const bool known = ino != 0;
  if (known && (sb.st_dev != dev || sb.st_ino != ino)) return 0;
  if (owner != kMadeHere && !users_to_remove(dir, sb, owner)) return 0;  // whatever the helper said it made
  bool ours = known || sb.st_size == 0;
  int lk = -1;
  if (ours && unlocked) {
    lk = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    ours = lk >= 0 && flock(lk, LOCK_EX | LOCK_NB) == 0 && fstat(lk, &sb) == 0 && sb.st_size == 0 &&
           (!known || (sb.st_dev == dev && sb.st_ino == ino));
  }
  const int r = ours ? unlinkat(dir, name, 0) : 0;
  const int err = errno;
  if (lk >= 0) close(lk);
  errno = err;
  return r;
}

int remove_temp_file(int dir, const char* name, uid_t owner) {
  struct stat sb;
  if (owner != kMadeHere && (fstatat(dir, name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !users_to_remove(dir, sb, owner)))
    return 0;
  return unlinkat(dir, name, 0);
}

int save_guard_take() {
  for (int i = 0; i < kSaveGuards; ++i) {
    bool free_slot = false;
    if (guards[i].used.compare_exchange_strong(free_slot, true, std::memory_order_acq_rel)) {
      guards[i].owner.store(process_id(), std::memory_order_relaxed);
      guards_taken.fetch_add(1, std::memory_order_relaxed);
      return i;
    }
  }
  return -1;
}

bool save_guard_release(int g) {
  if (g < 0) return true;
  // The undo has the slot for good; with nothing noted, it took nothing of the save.
  if (!save_step_begin(g)) return guards[g].has == 0;
  Guard& s = guards[g];
  s.has = 0;
  s.helper.store(0, std::memory_order_relaxed);
  if (const int own = s.helper_ctl1.exchange(0) - 1; own >= 0) close(own);
  s.write_fd1.store(0, std::memory_order_relaxed);
  guards_taken.fetch_sub(1, std::memory_order_relaxed);
  s.used.store(false, std::memory_order_release);
  save_step_end(g);
  return true;
}

bool save_step_begin(int g) {
  if (g < 0) return true;
  std::atomic<int>& step = guards[g].step;
  const int me = thread_id();
  for (;;) {
    int seen = 0;
    if (step.compare_exchange_weak(seen, me, std::memory_order_acquire)) return true;
    if (seen == kUndone) return false;
    if (seen == me) er_panic("save step nested");  // it would wait for itself for ever
    if (seen != 0) sched_yield();  // another thread's step of this save (a write task's write)
  }
}

void save_step_end(int g) {
  if (g < 0) return;
  int mine = thread_id();
  guards[g].step.compare_exchange_strong(mine, 0, std::memory_order_release);  // kUndone stays
}

void save_guard_temp(int g, int dir, const char* name, uid_t owner) {
  if (g < 0) return;
  Guard& s = guards[g];
  s.has &= ~kTemp;
  noted();
  if (name && copy_text(s.temp, sizeof s.temp, name)) {
    s.dir = dir;
    s.temp_owner = owner;
    noted();
    s.has |= kTemp;
  }
}

void save_guard_append(int g, int write_fd, int cut_fd, int64_t old_size) {
  if (g < 0) return;
  Guard& s = guards[g];
  if (write_fd < 0) {
    s.write_fd1.store(0, std::memory_order_release);
    s.has &= ~kAppend;
    return;
  }
  s.cut_fd = cut_fd;
  s.old_size = old_size;
  noted();
  s.has |= kAppend;
  s.write_fd1.store(write_fd + 1, std::memory_order_release);
}

void save_guard_helper(int g, pid_t pid, int ctl) {
  if (g < 0) return;
  Guard& s = guards[g];
  s.helper.store(0, std::memory_order_release);
  if (const int old = s.helper_ctl1.exchange(0) - 1; old >= 0) close(old);
  const int own = pid > 0 && ctl >= 0 ? fcntl(ctl, F_DUPFD_CLOEXEC, 3) : -1;
  if (own < 0) return;
  s.helper_ctl1.store(own + 1, std::memory_order_release);
  s.helper.store(pid, std::memory_order_release);
}

void save_guard_made(int g, int dir, const char* name, dev_t dev, ino_t ino, bool unlocked, uid_t owner) {
  if (g < 0) return;
  Guard& s = guards[g];
  s.has &= ~(kMade | kUnlocked);
  noted();
  if (!name || !copy_text(s.made, sizeof s.made, name)) return;
  s.made_dir = dir;
  s.dev = dev;
  s.ino = ino;
  s.made_owner = owner;
  noted();
  s.has |= kMade | (unlocked ? unsigned(kUnlocked) : 0u);
}

bool save_undo_waiting() { return undo_waits.load(std::memory_order_relaxed); }

namespace {

// The calling thread's mark: inside a held step (a count: steps of two saves may nest through
// their own helpers' calls), and the ending signals that came meanwhile.
__attribute__((tls_model("initial-exec"))) thread_local volatile sig_atomic_t held_depth;
__attribute__((tls_model("initial-exec"))) thread_local std::atomic<uint64_t> held_signals;  // bit sig - 1

// Raises the signals of mask on this thread, those that end the run whatever it runs first (an
// interrupt may be taken by a terminal's interpreter and let the run go on).
void raise_held(uint64_t mask) {
  for (int pass = 0; pass < 2; ++pass)
    for (int sig = 1; sig <= 64; ++sig)
      if ((mask >> (sig - 1) & 1) && (sig == SIGINT) == (pass == 1)) raise(sig);
}

}  // namespace

SaveSignalsHeld::SaveSignalsHeld() {
  held_depth = held_depth + 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

SaveSignalsHeld::~SaveSignalsHeld() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held_depth = held_depth - 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (held_depth == 0 && held_signals.load(std::memory_order_relaxed) != 0) {
    const int err = errno;
    raise_held(held_signals.exchange(0));  // their handlers run now, on this thread, before raise returns
    errno = err;
  }
}

bool save_signal_deferred(int sig) {
  if (held_depth == 0 || sig < 1 || sig > 64) return false;
  held_signals.fetch_or(uint64_t(1) << (sig - 1), std::memory_order_relaxed);
  return true;
}

int save_write_begin(int fd) {
  if (guards_taken.load(std::memory_order_relaxed) == 0) return -1;
  for (int i = 0; i < kSaveGuards; ++i)
    if (guards[i].used.load(std::memory_order_acquire) && guards[i].write_fd1.load(std::memory_order_acquire) == fd + 1)
      return save_step_begin(i) ? i : kSaveEnding;
  return -1;
}

void save_write_end(int g) { save_step_end(g); }

void undo_saves_in_progress() {
  const int me = thread_id();
  int first = 0;
  if (!undo_thread.compare_exchange_strong(first, me) && first != me) {
    timespec from;  // another thread's undo (an interrupt during u_exit's): wait for its end
    clock_gettime(CLOCK_MONOTONIC, &from);
    while (!undo_done.load(std::memory_order_acquire) && !waited_too_long(from)) sched_yield();
    return;
  }
  // Once begun on this thread (an interrupt during u_exit's undo), it runs whole again:
  // each undo may be done twice, none is left half done.
  timespec from;  // one bound for the whole undo, however many steps it waits for
  clock_gettime(CLOCK_MONOTONIC, &from);
  const pid_t self = getpid();
  // A child forked without exec (a command's waiting child) has copies of its parent's slots:
  // their saves are the parent's to undo, and may have ended well since the fork.
  const auto mine = [self](const Guard& g) {
    const pid_t o = g.owner.load(std::memory_order_relaxed);
    return o == 0 || o == self;
  };
  // The helpers serving saves first, all told at once, each ended before its files are undone:
  // a helper does nothing asked before the end once the end has run. One noted after this first
  // look (the slot's step was not taken for it) is told once the step is the undo's.
  pid_t helper[kSaveGuards] = {};
  for (int i = 0; i < kSaveGuards; ++i)
    if (mine(guards[i]) && guards[i].used.load(std::memory_order_acquire)) helper[i] = tell_helper(guards[i]);
  for (int i = 0; i < kSaveGuards; ++i)
    if (helper[i] > 0) helper_ended(helper[i], from);
  for (int i = 0; i < kSaveGuards; ++i) {
    Guard& g = guards[i];
    if (!mine(g)) continue;
    take_for_undo(g, me, from);
    if (!g.used.load(std::memory_order_acquire)) continue;
    const pid_t late = g.helper.load(std::memory_order_acquire);
    if (late > 0 && late != helper[i] && tell_helper(g) > 0) helper_ended(late, from);
    undo(g);
  }
  undo_done.store(true, std::memory_order_release);
}

}  // namespace tq
