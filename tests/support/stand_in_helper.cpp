// Stand-ins for a user's root file helper (see stand_in_helper.h).
#include "support/stand_in_helper.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <map>
#include <mutex>

#include "platform/ufr/helper.h"
#include "platform/machine.h"
#include "support/task_runner.h"

namespace tqtest {

using namespace tq;

// Reads in pieces until all n bytes have arrived, each piece bounded by kEventBound; a read
// answering 0 or less (end, error or time-out) gives up at once, leaving what was read in p.
bool read_all(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n) {
    const ssize_t r = read_within(fd, c, n, kEventBound);
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

// The wire layout read here: three int32s (sequence, code, argument count), then per argument a
// 4-byte type and a value, 8 bytes for UFR_INT64 and 4 otherwise, a UFR_BYTES value being followed
// by that many bytes. E.g. count 2, an int and 5 bytes: 12 + 8 + 13 = 33 bytes. Arguments are
// appended to w, and only the last bytes argument stays in w->bytes.
bool read_wire(int fd, WireRequest* w) {
  int32_t h[3];
  if (!read_all(fd, h, sizeof h)) return false;
  w->seq = h[0];
  w->code = h[1];
  for (int i = 0; i < h[2]; ++i) {
    int32_t t, v;
    if (!read_all(fd, &t, 4)) return false;
    if (t == UFR_INT64) {
      int64_t v64;
      if (!read_all(fd, &v64, 8)) return false;
      w->args.emplace_back(t, v64);
      continue;
    }
    if (!read_all(fd, &v, 4)) return false;
    w->args.emplace_back(t, v);
    if (t == UFR_BYTES) {
      std::string b(size_t(v), '\0');
      if (!read_all(fd, b.data(), b.size())) return false;
      w->bytes = b;
    }
  }
  return true;
}

// Fields are copied in this process's byte order: 20 bytes of head, then 8 plus the length per
// buffer, so one buffer "ab" makes 30 bytes.
std::string reply_bytes(int32_t seq, int32_t code, int64_t r,
                        const std::vector<std::pair<int32_t, std::string>>& bufs) {
  std::string out;
  auto put = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
  int32_t count = int32_t(bufs.size());
  put(&seq, 4);
  put(&code, 4);
  put(&r, 8);
  put(&count, 4);
  for (const auto& [idx, b] : bufs) {
    int32_t len = int32_t(b.size());
    put(&idx, 4);
    put(&len, 4);
    put(b.data(), b.size());
  }
  return out;
}

// The runtime sends on req[1] and reads rep[0], both given to the adopted record; the test reads
// requests on req_r, writes replies on rep_w and holds sp[1] of the control socket, whose sp[0]
// the record gets under ufr_lock.
FakeHelper::FakeHelper(uid_t uid) {
  int req[2], rep[2], sp[2];
  EXPECT_EQ(pipe2(req, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(rep, O_CLOEXEC), 0);
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp), 0);
  req_r = req[0];
  rep_w = rep[1];
  ctl = sp[1];
  blk_send = req[1];
  blk = _ufr_adopt(uid, req[1], rep[0], 0);
  LOCK_SCOPE(tq::ufr_lock);
  blk->ctl = sp[0];
}

// Only the test's ends are closed; rep_w is -1 once StandInHelper::end has closed it.
FakeHelper::~FakeHelper() {
  close(req_r);
  close(ctl);
  if (rep_w >= 0) close(rep_w);
}

// One write must carry the whole reply; a short write fails the test.
void FakeHelper::send(const std::string& bytes) {
  ASSERT_EQ(write(rep_w, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

// Lives as long as either the StandInHelper or its serving task holds it; the stop pipe is closed
// only here.
struct StandInHelper::State {
  explicit State(uid_t uid) : h(uid) {}
  ~State() {
    for (int fd : stop)
      if (fd >= 0) close(fd);
  }
  FakeHelper h;
  StandInHelper::Hold hold;
  std::atomic<int> held{0};
  std::mutex m;  // what follows, against the test's calls
  bool released = false;
  struct Held {
    WireRequest w;
    std::string path;
    int32_t fd;  // an open's descriptor
  };
  std::vector<Held> waiting;
  std::map<std::string, std::string> written;                // bytes written, by path
  std::map<int32_t, std::pair<int, std::string>> fails;      // error numbers (and a path), by request code
  std::atomic<bool> real{false};                             // opens answer real descriptors
  StandInHelper::Send send;                                  // how replies go, when set
  int stop[2] = {-1, -1};
};

namespace {

// The answer of a request the stand-in serves, as a helper that did the work would give it.
std::string answer(const WireRequest& w, int32_t fd) {
  switch (w.code) {
    case UFR_OPEN:
    case UFR_OPEN64:
    case UFR_OPENAT: return reply_bytes(w.seq, UFR_NEW_FD, fd);
    case UFR_WRITE: return reply_bytes(w.seq, UFR_OK, int64_t(w.bytes.size()));
    default: return reply_bytes(w.seq, UFR_OK, 0);
  }
}

// The token of a request that passes a descriptor (a pass; an open with one more argument), or 0.
int32_t token_of(const WireRequest& w) {
  // A token is the last argument, present only at the exact count: an UFR_OPENAT with 5 arguments
  // has one, with 4 it answers 0.
  const size_t with_token = w.code == UFR_PASS ? 2 : w.code == UFR_OPENAT ? 5 : w.code == UFR_OPEN || w.code == UFR_OPEN64 ? 4 : 0;
  return with_token && w.args.size() == with_token ? int32_t(w.args.back().second) : 0;
}

// A pass: the file at path as it is on disk (a folder as a path descriptor), sent with the
// request's token before the reply, as the helper sends its own.
// With real opens, the very descriptor answered (own).
void pass(const StandInHelper::State* st, const WireRequest& w, const std::string& path, int own) {
  // With real opens the answered descriptor is duplicated at 3 or above; otherwise the path is
  // opened read-write, a folder then falls back to O_PATH, and anything unopenable to the null
  // device.
  int fd = st->real && own >= 0 ? fcntl(own, F_DUPFD_CLOEXEC, 3) : open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  int32_t token = token_of(w);
  char cbuf[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&token, sizeof token};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cbuf;
  m.msg_controllen = sizeof cbuf;
  // One message carries the token as data and the descriptor as SCM_RIGHTS; the local copy is
  // closed after sending, the receiver holding its own.
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  if (sendmsg(st->h.ctl, &m, MSG_NOSIGNAL) != ssize_t(sizeof token)) ADD_FAILURE() << "the stand-in's pass";
  close(fd);
}

// Answers w (st->m held), fd an open's new descriptor: false when the reply pipe is gone.
bool reply(StandInHelper::State* st, const WireRequest& w, const std::string& path, int32_t fd) {
  // A failure set with no path matches every path of that code.
  const auto it = st->fails.find(w.code);
  const bool failed = it != st->fails.end() && (it->second.second.empty() || it->second.second == path);
  // The mask keeps the low kUfrFdBits of a pass's descriptor, dropping the record part that
  // FakeHelper::vfd shifts above them.
  const int own = w.code == UFR_PASS ? int(w.args[0].second & ((1 << kUfrFdBits) - 1)) : fd;
  // The pass is sent before the reply is written; a failed request neither passes a descriptor nor
  // records its bytes.
  if (token_of(w) && !failed) pass(st, w, path, own);
  if (w.code == UFR_WRITE && !failed) st->written[path] += w.bytes;
  const std::string out = failed ? reply_bytes(w.seq, UFR_FAILED, it->second.first) : answer(w, fd);
  if (st->h.rep_w < 0) return false;
  return st->send ? st->send(st->h.rep_w, out) : write(st->h.rep_w, out.data(), out.size()) == ssize_t(out.size());
}

// Serves until the stop pipe or the request pipe ends.
void serve(const std::shared_ptr<StandInHelper::State>& st) {
  // Descriptors are numbered from 10 upward unless real opens answer real ones; paths maps each
  // answered descriptor to its path so later requests on it find that path.
  std::map<int32_t, std::string> paths;  // of the descriptors given
  int32_t next_fd = 10;
  for (;;) {
    pollfd pf[2] = {{st->h.req_r, POLLIN, 0}, {st->stop[0], POLLIN, 0}};
    const int ready = poll(pf, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // A readable stop pipe or a poll error ends serving; a request pipe that ends fails read_wire
    // below.
    if (ready < 0 || pf[1].revents) return;
    WireRequest w;
    if (!read_wire(st->h.req_r, &w)) return;
    const bool by_fd = !w.args.empty() && w.args[0].first == UFR_INT;
    // An unknown descriptor yields an empty path (operator[] inserts it); a path argument stops at
    // its first NUL.
    std::string path = by_fd ? paths[int32_t(w.args[0].second & ((1 << kUfrFdBits) - 1))] : w.bytes.c_str();
    if (w.code == UFR_OPENAT) path += "/" + std::string(w.bytes.c_str());  // the folder's, then the name
    const bool opens = w.code == UFR_OPEN || w.code == UFR_OPEN64 || w.code == UFR_OPENAT;
    const int flags = opens ? int(w.args[w.code == UFR_OPENAT ? 2 : 1].second) : 0;
    int32_t fd = opens ? next_fd++ : -1;
    // O_CREAT and O_EXCL are dropped, so a real open never creates a file; a failed one answers -1
    // and maps no path.
    if (opens && st->real) fd = open(path.c_str(), (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC | O_NONBLOCK, 0600);
    if (w.code == UFR_CLOSE && st->real) close(int(w.args[0].second & ((1 << kUfrFdBits) - 1)));
    if (fd >= 0) paths[fd] = path;
    // The guard spans the hold check and the reply, so release(), fail() and send_with() never
    // interleave with one request; continue ends the iteration and releases it.
    std::lock_guard<std::mutex> l(st->m);
    if (!st->released && st->hold(path, w.code)) {
      st->waiting.push_back({w, path, fd});
      ++st->held;
      continue;
    }
    if (!reply(st.get(), w, path, fd)) return;
  }
}

}  // namespace

// hold and the stop pipe are set before the task starts; the task keeps its own shared pointer, so
// State outlives this object while serve runs.
StandInHelper::StandInHelper(uid_t uid, Hold hold) : state_(std::make_shared<State>(uid)) {
  state_->hold = std::move(hold);
  EXPECT_EQ(pipe2(state_->stop, O_CLOEXEC), 0);
  auto st = state_;
  Task([st] { serve(st); });
}

StandInHelper::~StandInHelper() { end(); }

int StandInHelper::held() const { return state_->held.load(); }

// released is set under the same lock serve takes, so nothing is held after this; held requests
// are answered in arrival order, reply failures ignored.
void StandInHelper::release() {
  std::lock_guard<std::mutex> l(state_->m);
  state_->released = true;
  for (const State::Held& h : state_->waiting) reply(state_.get(), h.w, h.path, h.fd);
  state_->waiting.clear();
}

// A second call for the same code replaces the first.
void StandInHelper::fail(int32_t code, int err, const std::string& path) {
  std::lock_guard<std::mutex> l(state_->m);
  state_->fails[code] = {err, path};
}

void StandInHelper::real_opens() {
  std::lock_guard<std::mutex> l(state_->m);
  state_->real = true;
  LOCK_SCOPE(ufr_lock);
  state_->h.blk->pid = getpid();
}

void StandInHelper::send_with(Send send) {
  std::lock_guard<std::mutex> l(state_->m);
  state_->send = std::move(send);
}

// A path never written answers an empty string.
std::string StandInHelper::written(const std::string& path) const {
  std::lock_guard<std::mutex> l(state_->m);
  return state_->written[path];
}

// A second call finds rep_w at -1 and does nothing. Clearing pid makes reap_helper_process treat
// this record as having no process. The byte on the stop pipe wakes serve's poll.
void StandInHelper::end() {
  std::lock_guard<std::mutex> l(state_->m);
  if (state_->h.rep_w < 0) return;
  if (state_->real) {  // no process of its own to end
    LOCK_SCOPE(ufr_lock);
    state_->h.blk->pid = 0;
  }
  close(state_->h.rep_w);  // the runtime's reader meets the end: every waiting request fails
  state_->h.rep_w = -1;
  if (write(state_->stop[1], "x", 1) != 1) ADD_FAILURE() << "the stand-in's task was not told to stop";
}

namespace {

// In a forked child: the ids of uid alone, else the child ends.
void become_user(uid_t uid, gid_t gid) {
  // Groups and gid go before uid, as once the uid is dropped the process may no longer change
  // them.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(97);
}

// Handshake: 'r' on res, then the target pid on cmd; a pid of 0 or less exits 96. Each success
// counts once per attempt, PTRACE_SEIZE only until one holds. Any byte on cmd, such as stop()'s 0,
// ends the loop without being read.
[[noreturn]] void trace_attempts(int cmd, int res) {
  const char ready = 'r';
  pid_t target = 0;
  if (write(res, &ready, 1) != 1 || !read_all(cmd, &target, sizeof target) || target <= 0) _exit(96);
  char mem[32];
  snprintf(mem, sizeof mem, "/proc/%d/mem", int(target));
  int won = 0;
  bool seized = false;
  const auto attempt = [&] {
    if (!seized && ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0) seized = true, ++won;
    const int fd = open(mem, O_RDWR | O_CLOEXEC);
    if (fd >= 0) ++won, close(fd);
  };
  pollfd told{cmd, POLLIN, 0};
  int r;
  do attempt();
  while ((r = poll(&told, 1, 0)) == 0 || (r < 0 && errno == EINTR));
  attempt();  // and once after
  _exit(write(res, &won, sizeof won) == ssize_t(sizeof won) ? 0 : 95);
}

}  // namespace

// A failed pipe or fork leaves ready_ false; the child never returns from trace_attempts, and
// ready_ is set only on its 'r', i.e. after become_user succeeded.
UserTracer::UserTracer(uid_t uid, gid_t gid) {
  int cmd[2], res[2];
  if (pipe2(cmd, O_CLOEXEC) != 0) return;
  if (pipe2(res, O_CLOEXEC) != 0) {
    close(cmd[0]), close(cmd[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    become_user(uid, gid);
    trace_attempts(cmd[0], res[1]);
  }
  close(cmd[0]);
  close(res[1]);
  cmd_ = cmd[1];
  res_ = res[0];
  char ready = 0;
  ready_ = pid_ > 0 && read_all(res_, &ready, 1) && ready == 'r';
}

UserTracer::~UserTracer() {
  // stop() sets pid_ to -1, so only a tracer never stopped is killed here.
  if (pid_ > 0) kill(pid_, SIGKILL), reap_within(pid_, nullptr);
  if (cmd_ >= 0) close(cmd_);
  if (res_ >= 0) close(res_);
}

void UserTracer::aim(pid_t pid) const {
  ssize_t n = write(cmd_, &pid, sizeof pid);
  (void)n;  // a tracer that missed its aim answers -1 at its stop
}

// E.g. three successful attempts answer 3; a write or read failure, or a tracer reap_within had to
// kill, answers -1.
int UserTracer::stop() {
  if (pid_ <= 0) return -1;
  const pid_t none = 0;
  int won = -1;
  if (write(cmd_, &none, sizeof none) != ssize_t(sizeof none) || !read_all(res_, &won, sizeof won)) won = -1;
  return reap_within(std::exchange(pid_, -1), nullptr) ? won : -1;
}

// A child that failed become_user exits without writing 'r', so read_all sees end of file and no
// tracer starts. At least one successful attempt counts as traced.
bool user_may_trace(uid_t uid, gid_t gid) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  const pid_t own = fork();
  if (own == 0) {
    become_user(uid, gid);
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);  // as an exec under the user's ids leaves a process
    if (write(ready[1], "r", 1) == 1) pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  bool traced = false;
  if (own > 0 && read_all(ready[0], &c, 1)) {
    UserTracer tracer(uid, gid);
    tracer.aim(own);
    traced = tracer.ready() && tracer.stop() > 0;
  }
  close(ready[0]);
  if (own > 0) kill(own, SIGKILL), reap_within(own, nullptr);
  return traced;
}

bool reap_helper_process(pid_t pid) { return pid <= 0 || reap_within(pid, nullptr); }  // none: nothing to wait for

// The pids are collected before ufr_close_all so each record's process is waited on afterward;
// ufr_retire at the current time must then leave no record.
void end_helpers() {
  std::vector<pid_t> pids;
  for (UFR_BLK* b = ufr_blk_list; b; b = b->next) pids.push_back(b->pid);
  ufr_close_all();
  for (pid_t pid : pids) EXPECT_TRUE(reap_helper_process(pid)) << "helper " << pid << " did not end";
  ufr_retire(get_tqtime());
  EXPECT_EQ(ufr_blk_list, nullptr);
  ufr_disable = 0;
}

}  // namespace tqtest
