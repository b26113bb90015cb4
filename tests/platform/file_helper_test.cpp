// The root file helper: the owner of a path, argument checks, replies matched to their
// requests in any order (a fake helper on pipes), protocol violations and lost helpers,
// retirement; and, as root, real tqufr helpers serving the file layer under their user's
// ids (skipped with a message when the tests do not run as root).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ufr/helper.h"
#include "platform/ufr/life.h"
#include "platform/ufr/pipe.h"
#include "platform/ufr/ufr.h"
#include "platform/file_road.h"
#include "platform/ufr/ufr.h"
#include "store/file_space.h"
#include "store/store_lock.h"
#include "stream/file_stream.h"
#include "platform/save_guard.h"
#include "stream/save_file.h"
#include "stream/format.h"
#include "stream/stream_write.h"
#include "platform/machine.h"
#include "platform/rules.h"
#include "platform/sleep.h"
#include "platform/task.h"
#include "support/fork_fault.h"
#include "support/heap_growth.h"
#include "support/runtime_env.h"
#include "support/stand_in_helper.h"
#include "support/tick_clock.h"
#include "support/task_runner.h"
#include "support/test_util.h"

using namespace tq;

namespace {

using Job = tqtest::Task;

UFR_ARGS int_arg(int32_t v) {
  UFR_ARGS a{};
  a.d_int = {UFR_INT, v};
  return a;
}
UFR_ARGS buf_arg(char* d, int32_t cap) {
  UFR_ARGS a{};
  a.d_rep_char_ptr = {UFR_REPLY_BUF, cap, d};
  return a;
}

// ---- the owner of a path -----------------------------------------------------------------

TEST(CheckOwn, PathOrItsParentFolder) {
  tqtest::TempDir dir;
  struct stat st;
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  uid_t uid = 12345;
  gid_t gid = 12345;
  EXPECT_EQ(_check_own(nullptr, &uid, &gid, dir.path().c_str()), 0);
  EXPECT_EQ(uid, st.st_uid);
  EXPECT_EQ(gid, st.st_gid);
  uid = 12345;
  EXPECT_EQ(check_own(nullptr, &uid, dir.file("new").c_str()), 0) << "a missing file: its folder";
  EXPECT_EQ(uid, st.st_uid);

  struct stat dot;
  ASSERT_EQ(stat(".", &dot), 0);
  uid = 12345;
  EXPECT_EQ(check_own(nullptr, &uid, "tq-missing-name-without-slash"), 0);
  EXPECT_EQ(uid, dot.st_uid);

  EXPECT_EQ(check_own(nullptr, &uid, "/tq-missing-name-at-root"), -1) << "the parent is the empty path";
  EXPECT_EQ(check_own(nullptr, &uid, dir.file("a/b/c").c_str()), -1) << "only one step up";

  tqtest::write_file(dir.file("plain"), "x");
  int err = 0;
  EXPECT_EQ(check_own(&err, &uid, dir.file("plain/x").c_str()), -2);
  EXPECT_EQ(err, ENOTDIR);
}

TEST(CheckOwn, StatOnItsOwnTask) {
  tqtest::TempDir dir;
  U_STAT st{};
  EXPECT_EQ(call_u_stat(dir.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.us_mode));
  EXPECT_EQ(call_u_stat(dir.file("none").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

// ---- requests without a helper -------------------------------------------------------------

TEST(UfrCall, ArgumentChecks) {
  char buf[4];
  UFR_ARGS args[2] = {int_arg((9999 << kUfrFdBits) | 3), buf_arg(buf, 4)};
  UFR_REQ req{};
  req.ufr_code = UFR_READ;
  req.argv = args;
  req.argc = 0;
  EXPECT_EQ(__ufr_call(&req).ufr_code, -2);
  req.argc = 2;
  args[1].d_rep_char_ptr.len = -1;
  UFR_ERR e = __ufr_call(&req);
  EXPECT_EQ(e.ufr_code, -1);
  EXPECT_EQ(e.r.sys_code, EINVAL);
  args[1].d_rep_char_ptr.len = 4;
  e = __ufr_call(&req);  // no helper has that send number
  EXPECT_EQ(e.ufr_code, -1);
  EXPECT_EQ(e.r.sys_code, EBADF);
  args[0].d_int64 = {UFR_INT64, 1};
  EXPECT_EQ(__ufr_call(&req).ufr_code, -3);
}

TEST(UfrDoDeathTest, NegativeLengthEndsTheProcess) {
  char b;
  EXPECT_EXIT(ufr_do(0, 0, &b, -1), testing::ExitedWithCode(1), tqtest::panic_banner("ufr_do\n"));
}

// ---- a fake helper on pipes ------------------------------------------------------------------

using tqtest::FakeHelper;
using tqtest::read_all;
using tqtest::reap_helper_process;
using tqtest::read_wire;
using tqtest::reply_bytes;
using tqtest::WireRequest;

// Removes every helper record that has ended (failed or idle), as the sweep would.
void retire_all() { ufr_retire(get_tqtime()); }

bool listed(UFR_BLK* blk) {
  for (UFR_BLK* b = ufr_blk_list; b; b = b->next)
    if (b == blk) return true;
  return false;
}

UFR_ERR read_request(int vfd, char* buf, int cap) {
  UFR_ARGS args[2] = {int_arg(vfd), buf_arg(buf, cap)};
  UFR_REQ req{};
  req.ufr_code = UFR_READ;
  req.argc = 2;
  req.argv = args;
  return __ufr_call(&req);
}

TEST(FakeHelper, RepliesInAnyOrderReachTheirOwnRequests) {
  FakeHelper h(4242001);
  char buf_a[16] = {}, buf_b[16] = {};
  UFR_ERR ea{}, eb{};
  Job a([&] { ea = read_request(h.vfd(5), buf_a, 10); });
  WireRequest first;
  ASSERT_TRUE(read_wire(h.req_r, &first));
  Job b([&] { eb = read_request(h.vfd(6), buf_b, 12); });
  WireRequest second;
  ASSERT_TRUE(read_wire(h.req_r, &second));
  // The wire form of a read: seq, code 3, the virtual descriptor, a capacity.
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(second.seq, 2);
  EXPECT_EQ(first.code, UFR_READ);
  ASSERT_EQ(first.args.size(), 2u);
  EXPECT_EQ(first.args[0], std::make_pair(int32_t(UFR_INT), int64_t(h.vfd(5))));
  EXPECT_EQ(first.args[1], std::make_pair(int32_t(UFR_REPLY_BUF), int64_t(10)));
  // Answered backwards: whichever thread reads hands the other its reply.
  h.send(reply_bytes(second.seq, 0, 7, {{1, "second!"}}));
  h.send(reply_bytes(first.seq, 0, 5, {{1, "first"}}));
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(b.wait());
  EXPECT_EQ(ea.ufr_code, 0);
  EXPECT_EQ(ea.r.d_int, 5);
  EXPECT_STREQ(buf_a, "first");
  EXPECT_EQ(eb.ufr_code, 0);
  EXPECT_EQ(eb.r.d_int, 7);
  EXPECT_STREQ(buf_b, "second!");
  EXPECT_EQ(h.blk->req_queue, nullptr);
  EXPECT_EQ(h.blk->read_op, 0);
  ufr_close_all();
  ufr_disable = 0;
  retire_all();
  EXPECT_FALSE(listed(h.blk));
}

// A write the helper takes leaves errno as it was, a write of nothing too (the call's wait on
// the helper clears it).
TEST(FakeHelper, AWriteOfNothingLeavesErrnoAsItWas) {
  FakeHelper h(4242009);
  int r = -2, err = 0;
  Job j([&] {
    FAC_INFO plain{};
    plain.fd = h.vfd(5);
    errno = EDOM;
    r = fac_write(&plain, "", 0);
    err = errno;
  });
  WireRequest w;
  ASSERT_TRUE(read_wire(h.req_r, &w));
  EXPECT_EQ(w.code, UFR_WRITE);
  h.send(reply_bytes(w.seq, 0, 0, {}));
  ASSERT_TRUE(j.wait());
  EXPECT_EQ(r, 0);
  EXPECT_EQ(err, EDOM);
  ufr_close_all();
  ufr_disable = 0;
  retire_all();
}

TEST(FakeHelper, FailuresAndNewDescriptors) {
  FakeHelper h(4242002);
  // An error reply sets the error number; a good open becomes a virtual descriptor.
  char buf[8];
  UFR_ERR e{};
  Job j([&] { e = read_request(h.vfd(3), buf, 8); });
  WireRequest w;
  ASSERT_TRUE(read_wire(h.req_r, &w));
  h.send(reply_bytes(w.seq, -1, EISDIR, {}));
  ASSERT_TRUE(j.wait());
  EXPECT_EQ(e.ufr_code, -1);
  EXPECT_EQ(e.r.sys_code, EISDIR);

  UFR_ARGS open_args[3];
  const char path[] = "/x/y";
  open_args[0].d_char_ptr = {UFR_BYTES, int32_t(sizeof path), path};
  open_args[1] = int_arg(O_WRONLY);
  open_args[2] = int_arg(0600);
  UFR_REQ open_req{};
  open_req.uid = 4242002;
  open_req.transaction = 1;
  open_req.ufr_code = UFR_OPEN;
  open_req.argc = 3;
  open_req.argv = open_args;
  Job o([&] { e = __ufr_call(&open_req); });  // a path request finds the helper by user
  w = WireRequest{};
  ASSERT_TRUE(read_wire(h.req_r, &w));
  EXPECT_EQ(w.code, UFR_OPEN);
  EXPECT_EQ(w.bytes, std::string(path, sizeof path));
  h.send(reply_bytes(w.seq, 1, 9, {}));
  ASSERT_TRUE(o.wait());
  EXPECT_EQ(e.ufr_code, 0);
  EXPECT_EQ(e.r.d_int, h.vfd(9));
  EXPECT_EQ(h.blk->transaction, 1);

  // A pass answered without its descriptor, the helper's control end closed: EIO, at once.
  int passed = 0, err = 0;
  Job p([&] { passed = ufr_pass_fd(h.vfd(9)), err = errno; });
  w = WireRequest{};
  ASSERT_TRUE(read_wire(h.req_r, &w));
  EXPECT_EQ(w.code, UFR_PASS);
  close(std::exchange(h.ctl, -1));
  h.send(reply_bytes(w.seq, 0, 0, {}));
  ASSERT_TRUE(p.wait());
  EXPECT_EQ(std::make_pair(passed, err), std::make_pair(-1, EIO));

  // A call whose bound was spent before it could go (its thread holds a lock a helper's wait
  // may be held under, and its own work since its first call under it took the bound) fails as
  // lost and asks nothing of the helper, which goes on serving.
  {
    tqtest::TickClock clock;
    SEM held = new_lock();
    set_lock_waits(held, waits(PeerWait::kHelper));
    std::atomic<int> step{0};
    UFR_ERR late{};
    Job l([&] {
      LOCK_SCOPE(held);
      e = read_request(h.vfd(9), buf, 8);
      step = 1;
      tqtest::wait_until([&] { return step == 2; });  // its own work
      late = read_request(h.vfd(9), buf, 8);
    });
    ASSERT_TRUE(read_wire(h.req_r, &w));
    h.send(reply_bytes(w.seq, 0, 0, {}));
    ASSERT_TRUE(tqtest::wait_until([&] { return step == 1; }));
    tqtest::TickClock::move(int(kUfrCallSeconds));
    step = 2;
    ASSERT_TRUE(l.wait());
    EXPECT_EQ(std::vector<int>({e.ufr_code, late.ufr_code}), std::vector<int>({0, UFR_LOST}));
    close_lock(held);
    pollfd pf{h.req_r, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 0), 0) << "the late call asked the helper";
    EXPECT_EQ(h.blk->uid, 4242002) << "the helper was lost";
  }

  // A reply to no request: "SEQ 99" and the helper is lost, not the process.
  testing::internal::CaptureStdout();
  Job k([&] { e = read_request(h.vfd(9), buf, 8); });
  w = WireRequest{};
  ASSERT_TRUE(read_wire(h.req_r, &w));
  h.send(reply_bytes(99, 0, 0, {}));
  ASSERT_TRUE(k.wait());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SEQ 99\n");
  EXPECT_EQ(e.ufr_code, -3);
  EXPECT_EQ(h.blk->send, -1);
  EXPECT_EQ(h.blk->uid, -1);
  // Its send number stays taken (by /dev/null) until the record is retired.
  char link[64] = {};
  ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(h.blk_send)).c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "/dev/null");
  e = read_request(h.vfd(9), buf, 8);
  EXPECT_EQ(e.ufr_code, -1);
  EXPECT_EQ(e.r.sys_code, EBADF);
  retire_all();
  EXPECT_FALSE(listed(h.blk));
  EXPECT_EQ(fcntl(h.blk_send, F_GETFD), -1) << "retired: the number is free again";
}

TEST(FakeHelper, ABufferBeyondItsCapacityOrOfAnotherTypeLosesTheHelper) {
  for (int variant = 0; variant < 2; ++variant) {
    FakeHelper h(4242003 + uid_t(variant));
    char buf[4];
    UFR_ERR e{};
    Job j([&] { e = read_request(h.vfd(3), buf, 4); });
    WireRequest w;
    ASSERT_TRUE(read_wire(h.req_r, &w));
    testing::internal::CaptureStdout();
    if (variant == 0)
      h.send(reply_bytes(w.seq, 0, 5, {{1, "12345"}}));  // capacity 4
    else
      h.send(reply_bytes(w.seq, 0, 1, {{0, "1"}}));  // argument 0 is the descriptor
    ASSERT_TRUE(j.wait());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, variant == 0 ? "" : "ARGC seq=1,0 1\n");
    EXPECT_EQ(e.ufr_code, -3);
    EXPECT_EQ(h.blk->send, -1);
    retire_all();
  }
}

TEST(FakeHelper, AHelperThatEndsFailsEveryWaitingRequest) {
  FakeHelper h(4242010);
  char b1[4], b2[4];
  UFR_ERR e1{}, e2{};
  Job j1([&] { e1 = read_request(h.vfd(3), b1, 4); });
  Job j2([&] { e2 = read_request(h.vfd(4), b2, 4); });
  WireRequest w;
  ASSERT_TRUE(read_wire(h.req_r, &w));
  ASSERT_TRUE(read_wire(h.req_r, &w));
  EXPECT_EQ(ufr_print_hook, &ss_printf) << "after start-up the diagnostics go through the stream layer";
  testing::internal::CaptureStdout();
  check_blk_req_nos(h.blk);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "BLK[4242010](2,1,)\n");
  close(h.rep_w);  // the helper's end of the reply pipe goes
  h.rep_w = -1;
  ASSERT_TRUE(j1.wait());
  ASSERT_TRUE(j2.wait());
  EXPECT_EQ(e1.ufr_code, -3);
  EXPECT_EQ(e2.ufr_code, -3);
  retire_all();
  EXPECT_FALSE(listed(h.blk));
}

// A request written while another one's bytes still fill the helper's pipe waits for them
// and goes whole after them; a helper that goes meanwhile fails both; one that stops reading
// until the bound of the first, or of the waiting one (begun earlier: its thread holds a lock
// a helper's wait may be held under, and made a call under it before), has passed is lost:
// the request it did not take fails as lost, the one waiting to be written as not sent.
TEST(FakeHelper, ASecondRequestWaitsForTheOneBeingWritten) {
  enum End { kReads, kGoes, kStops, kStopsPastTheWaitersBound };
  tqtest::TickClock clock;
  SEM held = new_lock();
  set_lock_waits(held, waits(PeerWait::kHelper));
  for (const End end : {kReads, kGoes, kStops, kStopsPastTheWaitersBound}) {
    const bool helper_goes = end != kReads;
    SCOPED_TRACE(end == kReads ? "the helper reads" : end == kGoes ? "the helper goes" : "the helper stops reading" +
                 std::string(end == kStops ? "" : " past the waiting request's bound"));
    FakeHelper h(4242030 + uid_t(end));
    ASSERT_GT(fcntl(h.req_r, F_SETPIPE_SZ, 4096), 0);
    const std::string big(64 * 1024, 'x');  // more than the pipe holds: its writer waits
    UFR_ERR e[2] = {};
    auto write_big = [&](int i) {
      UFR_ARGS args[2] = {int_arg(h.vfd(5)), {}};
      args[1].d_char_ptr = {UFR_BYTES, int32_t(big.size()), big.data()};
      UFR_REQ req{};
      std::tie(req.ufr_code, req.argc, req.argv) = std::tuple(UFR_WRITE, 2, args);
      e[i] = __ufr_call(&req);
    };
    const bool earlier = end == kStopsPastTheWaitersBound;
    std::atomic<bool> go{false};  // the second waits to be written after the first
    Job second([&] {
      LOCK_SCOPE(held);
      if (earlier) {  // the bound of its calls begins here
        UFR_ARGS sync[1] = {int_arg(h.vfd(5))};
        UFR_REQ req{};
        std::tie(req.ufr_code, req.argc, req.argv) = std::tuple(UFR_FSYNC, 1, sync);
        __ufr_call(&req);
      }
      tqtest::wait_until([&] { return go.load(); });
      write_big(1);
    });
    if (earlier) {
      WireRequest w;
      ASSERT_TRUE(read_wire(h.req_r, &w));
      h.send(reply_bytes(w.seq, 0, 0));
      tqtest::TickClock::move(int(kUfrCallSeconds) / 2);  // the first's begins later
    }
    Job first([&] { write_big(0); });
    pollfd pf{h.req_r, POLLIN, 0};
    ASSERT_EQ(tqtest::poll_within(&pf, 1, tqtest::kEventBound), 1) << "the first request is not being written";
    go = true;
    ASSERT_TRUE(tqtest::wait_until([&] { return sleepers_on(&h.blk->sending) == 1; })) << "the second does not wait";
    if (end == kGoes) close(std::exchange(h.req_r, -1));
    if (end == kStops) tqtest::TickClock::move(int(kUfrCallSeconds));
    if (earlier) tqtest::TickClock::move(int(kUfrCallSeconds) - int(kUfrCallSeconds) / 2);  // the second's only
    for (int i = 0; i < 2 && !helper_goes; ++i) {  // each whole, one after the other
      WireRequest w;
      ASSERT_TRUE(read_wire(h.req_r, &w));
      EXPECT_EQ(w.bytes, big);
      h.send(reply_bytes(w.seq, 0, int64_t(big.size()), {}));
    }
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(e[0].ufr_code, end == kReads ? 0 : end == kGoes ? int(UFR_NOT_SENT) : int(UFR_LOST));
    EXPECT_EQ(e[1].ufr_code, helper_goes ? int(UFR_NOT_SENT) : 0);
    {
      LOCK_SCOPE(ufr_lock);
      EXPECT_EQ(h.blk->req_queue, nullptr) << "a request that was not sent is left queued";
      EXPECT_EQ(h.blk->turn_queue, nullptr) << "a request left waiting for its turn";
    }
    ufr_close_all();
    ufr_disable = 0;
    retire_all();
  }
  close_lock(held);
}

TEST(FakeHelper, RetirementKeepsBusyAndRecentlyUsedOldHelpers) {
  FakeHelper young(4242020), open_fds(4242021), old_used(4242022), old_idle(4242023);
  const uint32_t now = get_tqtime();
  open_fds.blk->transaction = 1;
  old_used.blk->create_time = now - 4000;
  old_used.blk->last_time = now - 100;
  old_idle.blk->create_time = now - 4000;
  old_idle.blk->last_time = now - 2000;
  ufr_retire(now);
  EXPECT_FALSE(listed(young.blk)) << "not old enough to be kept for its use";
  EXPECT_TRUE(listed(open_fds.blk));
  EXPECT_TRUE(listed(old_used.blk));
  EXPECT_FALSE(listed(old_idle.blk));
  char c;
  EXPECT_EQ(tqtest::read_within(young.req_r, &c, 1, tqtest::kEventBound), 0) << "its request pipe was closed";
  ufr_close_all();
  ufr_disable = 0;
  retire_all();
  EXPECT_FALSE(listed(open_fds.blk));
  EXPECT_FALSE(listed(old_used.blk));
}

constexpr uid_t kNobody = 65534;
constexpr uid_t kNoEntry = 65533;  // a uid without a password entry
constexpr gid_t kNoEntryGroup = 65532;

// ---- a start that fails before any process is made ---------------------------------------------

// Descriptor 0 free and, below a lowered limit, only the four numbers a start takes: the
// helper's executable opens as 0 and moves to the first, the request pipe comes out as 0 and
// the second, the reply pipe as the last two, and 0 can then be moved nowhere. All undone
// when it goes.
class NoRoomToMoveAPipeEnd {
 public:
  NoRoomToMoveAPipeEnd() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    stdin_ = fcntl(0, F_DUPFD_CLOEXEC, 3);  // -1 when 0 is closed already
    close(0);
    const int lowest = fcntl(2, F_DUPFD_CLOEXEC, 3);
    close(lowest);
    rlimit low = saved_;
    low.rlim_cur = rlim_t(lowest + 16);
    if (lowest < 0 || setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    for (int fd; (fd = fcntl(2, F_DUPFD_CLOEXEC, 3)) >= 0;) taken_.push_back(fd);
    if (errno != EMFILE || taken_.size() < 4) return;
    for (int i = 0; i < 4; ++i, taken_.pop_back()) close(taken_.back());
    ready_ = true;
  }
  ~NoRoomToMoveAPipeEnd() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
    if (stdin_ >= 0) dup2(stdin_, 0), close(stdin_);
  }
  bool ready() const { return ready_; }

 private:
  rlimit saved_{};
  int stdin_ = -1;
  std::vector<int> taken_;
  bool ready_ = false;
};

// A start that fails makes no helper process and gives back every descriptor and block of the
// attempt: a pipe end that cannot be moved into range ends it before the fork (UFR_NOT_SENT
// with EMFILE); a failed fork answers UFR_FORK_FAILED with the fork's error; a child that
// cannot put the null device on 0..2 runs no helper (on the caller's own 0..2) and is refused
// with the open's error, its process reaped.
TEST(HelperStart, AFailedStartMakesNoHelperAndLeavesNothingBehind) {
  enum Fault { kNoRoom, kFork, kNullDevice };
  for (const Fault fault : {kNoRoom, kFork, kNullDevice}) {
    SCOPED_TRACE(fault == kFork ? "the fork fails" : fault == kNoRoom ? "no room to move a pipe end" : "no null device");
    const int before = tqtest::open_fd_count();
    UFR_ERR res{};
    UFR_BLK* blk = nullptr;
    if (fault == kFork) {
      tqtest::ForkFails fails(ENOMEM);
      EXPECT_EQ(tqtest::heap_growth([&] { blk = _ufr_create_blk(kNobody, kNobody, &res); }), "");
    } else if (fault == kNullDevice) {
      tqtest::ChildOpensNothing child;
      EXPECT_EQ(tqtest::heap_growth([&] { blk = _ufr_create_blk(kNobody, kNobody, &res); }), "");
    } else {
      NoRoomToMoveAPipeEnd no_room;
      ASSERT_TRUE(no_room.ready()) << "the descriptors could not be laid out";
      blk = _ufr_create_blk(kNobody, kNobody, &res);
    }
    siginfo_t child{};
    const bool no_child = waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
    if (blk) {  // a helper started all the same ends with its pipes
      const pid_t pid = blk->pid;
      free_blk(blk);
      tqtest::reap_within(pid, nullptr);
    }
    EXPECT_EQ(blk, nullptr);
    const int want = fault == kFork ? UFR_FORK_FAILED : fault == kNoRoom ? UFR_NOT_SENT : UFR_REFUSED;
    EXPECT_EQ(std::vector<int>({res.ufr_code, res.r.sys_code}), std::vector<int>({want, fault == kFork ? ENOMEM : EMFILE}));
    EXPECT_TRUE(no_child) << "a helper process was started";
    EXPECT_TRUE(tqtest::fds_back_to(before));
  }
}

// ---- real helpers, as root ---------------------------------------------------------------------

uint32_t byte_sum(const std::string& s) {
  uint32_t sum = 0;
  for (unsigned char c : s) sum += c;
  return sum;
}

// The status line "<key>:" of a process, split into numbers.
std::vector<long> status_numbers(pid_t pid, const std::string& key) {
  std::istringstream in(tqtest::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::vector<long> out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream nums(line.substr(key.size() + 1));
      for (long v; nums >> v;) out.push_back(v);
    }
  return out;
}

std::string status_text(pid_t pid, const std::string& key) {
  std::istringstream in(tqtest::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) {
      const size_t at = line.find_first_not_of(" \t", key.size() + 1);
      return at == std::string::npos ? "" : line.substr(at);
    }
  return "?";
}

// The helper records change under ufr_lock while helpers start and end.
UFR_BLK* helper_of(uid_t uid) {
  LOCK_SCOPE(ufr_lock);
  for (UFR_BLK* b = ufr_blk_list; b; b = b->next)
    if (b->uid == int(uid)) return b;
  return nullptr;
}

int helper_count(uid_t uid) {
  LOCK_SCOPE(ufr_lock);
  int n = 0;
  for (UFR_BLK* b = ufr_blk_list; b; b = b->next) n += b->uid == int(uid);
  return n;
}

// Holds up every fork (a helper's start among them) until released; lets go on every way out,
// so that a failed row leaves no fork waiting.
struct ForkReader {
  FORK_LOCK_TBL t{};
  bool held = (x_rlock_fork(&t), true);
  void release() { if (std::exchange(held, false)) x_runlock_fork(&t); }
  ~ForkReader() { release(); }
};

// A folder /tmp/tqufr.XXXXXX (root's, traversable) holding folders owned by test users.
class RootHelpers : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the root file helper is only used when the process runs as root";
    ASSERT_NE(ufr_dispatch, nullptr) << "running as root, the helper table must be installed";
    char tmpl[] = "/tmp/tqufr.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    chmod(base_.c_str(), 0755);
  }
  void TearDown() override {
    if (base_.empty()) return;
    end_helpers();
    EXPECT_EQ(helper_starts().starts, 0) << "a start left noted";
    std::string cmd = "rm -rf '" + base_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // A folder owned by uid:gid with mode 0755.
  std::string user_dir(const std::string& name, uid_t uid, gid_t gid) {
    const std::string d = base_ + "/" + name;
    EXPECT_EQ(mkdir(d.c_str(), 0755), 0);
    EXPECT_EQ(chown(d.c_str(), uid, gid), 0);
    return d;
  }
  // Ends every helper; the next call starts a fresh one.
  void end_helpers() { tqtest::end_helpers(); }
  std::string base_;
};

TEST_F(RootHelpers, AWriteInAnotherUsersFolderGoesThroughItsHelper) {
  const std::string dir = user_dir("nobody", kNobody, kNobody);
  const std::string file = dir + "/f";
  const int fd = u_open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  ASSERT_GT(fd, 65535) << strerror(errno);
  std::string data;
  for (int i = 0; i < 70000; ++i) data += char(i * 31 + 7);  // bytes above 0x7f count as unsigned
  ASSERT_EQ(u_write(fd, data.data(), data.size()), ssize_t(data.size()));
  ASSERT_EQ(u_write(fd, "abc", 3), 3);
  data += "abc";
  U_CK_BUF ck{};
  ASSERT_EQ(u_checksum(fd, &ck), 0);
  EXPECT_EQ(ck.lev_mask, 3u);
  EXPECT_EQ(ck.w_checksum[1], byte_sum(data)) << "kept by the helper";
  EXPECT_EQ(ck.w_checksum[0], byte_sum(data)) << "kept here of the bytes sent";
  EXPECT_EQ(u_lseek64(fd, 0, SEEK_CUR), int64_t(data.size()));
  EXPECT_EQ(u_lseek(fd, -3, SEEK_END), int32_t(data.size() - 3));
  EXPECT_EQ(u_lseek(fd, -1, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
  // A positioned write of pieces: a seek and a write per piece, the sums kept alike.
  iovec pieces[2] = {{const_cast<char*>("xy"), 2}, {const_cast<char*>("z"), 1}};
  EXPECT_EQ(u_pwritev(fd, pieces, 2, 1), 3);
  ASSERT_EQ(u_checksum(fd, &ck), 0);
  EXPECT_EQ(ck.w_checksum[1], byte_sum(data) + byte_sum("xyz"));
  EXPECT_EQ(ck.w_checksum[0], byte_sum(data) + byte_sum("xyz"));
  data.replace(1, 3, "xyz");
  // What a save asks of the descriptor: a cut, a sync, and back to the group and mode it had
  // (root gave it a group and mode the user may change back from).
  ASSERT_EQ(chown(file.c_str(), uid_t(-1), 0), 0);
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(u_ftruncate(fd, 100), 0);
  data.resize(100);
  EXPECT_EQ(u_fsync(fd), 0);
  EXPECT_EQ(u_fattr(fd, kNobody, 0640), 0) << strerror(errno);
  EXPECT_EQ(u_rename(file.c_str(), file.c_str()), 0) << strerror(errno);  // the rename over the old one
  EXPECT_EQ(u_close(fd), 0);
  EXPECT_EQ(helper_of(kNobody)->transaction, 0) << "a descriptor the helper still counts open";
  EXPECT_EQ(u_close(fd), -1);
  EXPECT_EQ(errno, EBADF);

  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(tqtest::read_file(file), data);

  // Reading needs no helper; reading and writing goes through it.
  const int local = u_open(file.c_str(), O_RDONLY, 0);
  EXPECT_GE(local, 0);
  EXPECT_LT(local, 65536);
  u_close(local);
  const int rw = u_open64(file.c_str(), O_RDWR, 0);
  ASSERT_GT(rw, 65535);
  char head[4] = {};
  EXPECT_EQ(u_read(rw, head, 3), 3);
  EXPECT_EQ(std::string(head, 3), data.substr(0, 3));
  EXPECT_EQ(u_close(rw), 0);

  // Creating counts as writing, even when opened for reading.
  const int made = u_open((dir + "/made").c_str(), O_RDONLY | O_CREAT, 0600);
  EXPECT_GT(made, 65535);
  u_close(made);
  ASSERT_EQ(stat((dir + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);

  umask(022);
  EXPECT_EQ(m_mkdir((dir + "/d").c_str(), 0777), 0);
  ASSERT_EQ(stat((dir + "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  EXPECT_EQ(u_rmdir((dir + "/d").c_str()), 0);
  EXPECT_EQ(u_unlink(file.c_str()), 0);
  EXPECT_EQ(u_unlink(file.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(helper_count(kNobody), 1) << "one helper served every call";
}

// A file the helper holds is written through the stream's buffer, formatted output as well
// as raw bytes: the close sends all of it, in the order it was written.
TEST_F(RootHelpers, FormattedOutputToAHeldFileReachesIt) {
  const std::string file = user_dir("nobody", kNobody, kNobody) + "/f";
  STREAM* s = s_open_file(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_NE(s, nullptr) << strerror(errno);
  ASSERT_TRUE(s->h.wb_flags & WB_BUFFERED) << "a held file is written through the buffer";
  EXPECT_EQ(s_printf(s, "n=%d %s;", 42, "abc"), 9);
  EXPECT_EQ(s_write(s, "raw\n", 4), 4);
  EXPECT_EQ(s_printf(s, "%x", 255), 2);
  s_write_tick(nullptr);  // a write task for the buffer now, not at the tick
  EXPECT_EQ(d_s_close(s), 0);
  EXPECT_EQ(tqtest::read_file(file), "n=42 abc;raw\nff");
}

// An append save of a file the helper writes takes the file's lock on the helper's own
// descriptor of it, passed to this process (another descriptor cannot take it meanwhile), and gives every
// descriptor back at its close. A write the helper fails (a helper started under a file-size
// limit) fails the save, which leaves the file as it was. A helper killed meanwhile fails it
// too, the file then cut here without a word; one that cannot be (append-only) is told on
// standard error. The user's file swapped for a link to a root file while the value is
// computed (before the lock): the lock and the cut stay on the file the helper writes, and
// root's file is neither locked nor cut back, though it grew meanwhile.
TEST_F(RootHelpers, AnAppendSaveThroughTheHelperLocksTheFileAndKeepsNoDescriptor) {
  const std::string file = user_dir("nobody", kNobody, kNobody) + "/f", moved = file + ".moved", roots = base_ + "/root";
  ASSERT_EQ(u_close(u_open(file.c_str(), O_WRONLY | O_CREAT, 0644)), 0);  // made by the helper, which stays
  tqtest::write_file(roots, "root\n");
  chmod(roots.c_str(), 0600);
  const int before = tqtest::open_fd_count();
  // limit 0: none; killed 1: the helper, 2: the helper, and the file made append-only, 3: the
  // helper stopped with a record in flight and another queued, past the drain's bound and the
  // write's let-go (both on the tick clock): the save ends the helper and cuts after it
  struct Row { const char* line; uint64_t limit; int want; const char* after; int killed = 0; bool swap = false; };
  for (const Row& r : {Row{"1\n", 0, 0, "1\n"}, Row{"2\n", 0, 0, "1\n2\n"}, Row{"3\n", 4, -1, "1\n2\n"},
                       Row{"4\n", 0, -1, "1\n2\n", 1}, Row{"5\n", 0, -1, "1\n2\n", 2}, Row{"6\n", 0, -1, "1\n2\n", 1, true}, Row{"7\n", 0, -1, "1\n2\n", 3}}) {
    SAVE_FILE f;
    if (r.limit) end_helpers();  // the helper the open starts keeps the limit
    auto limit = r.limit ? std::make_unique<tqtest::FileSizeLimit>(r.limit) : nullptr;
    STREAM* st = open_save_stream(file.c_str(), O_RDWR | O_APPEND, 0, "test", &f);
    limit.reset();
    ASSERT_NE(st, nullptr) << strerror(errno);
    EXPECT_TRUE(u_is_helper_fd(s_get_fid(st)));
    if (r.swap) {
      ASSERT_TRUE(rename(file.c_str(), moved.c_str()) == 0 && symlink(roots.c_str(), file.c_str()) == 0);
    }
    const bool started = start_save_writes(st, &f) == 0;
    EXPECT_TRUE(started) << strerror(errno);
    const int other = open((r.swap ? moved : file).c_str(), O_RDONLY | O_CLOEXEC), root_file = open(roots.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1) << "not locked";
    EXPECT_EQ(flock(root_file, LOCK_EX | LOCK_NB), 0) << "root's file locked";
    EXPECT_EQ(write(root_file, "grown\n", 6), 6);
    close(root_file);
    close(other);
    int flags = 0;
    const int attrs = r.killed == 2 ? open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    const bool append_only = attrs >= 0 && ioctl(attrs, FS_IOC_GETFLAGS, &flags) == 0 &&
                             ioctl(attrs, FS_IOC_SETFLAGS, &(flags |= FS_APPEND_FL)) == 0;
    const pid_t helper = helper_of(kNobody)->pid;
    if (r.killed && r.killed < 3) {
      EXPECT_TRUE(kill(helper, SIGKILL) == 0 && reap_helper_process(helper));
    }
    if (r.killed == 3) {
      ASSERT_EQ(kill(helper, SIGSTOP), 0);
      ASSERT_TRUE(tqtest::wait_until([&] { return tqtest::state_of(helper) == 'T'; }));
      const std::string record(1 << 20, 'r');  // more than the pipe takes: its write waits in flight
      EXPECT_EQ(s_write(st, record.data(), int(record.size())), int(record.size()));
    }
    EXPECT_EQ(s_write(st, r.line, 2), 2);
    testing::internal::CaptureStderr();
    if (r.killed == 3) {
      tqtest::TickClock clock;
      std::atomic<int> closed{1};
      Job close([&] { closed = close_save_stream(st, &f, started); });
      for (int bound = 0; bound < 2; ++bound) {  // the drain's, then the let-go's
        ASSERT_TRUE(tqtest::wait_until([&] { return tick_pending(st) > 0; })) << bound;
        clock.advance(30);
      }
      const bool ended = close.wait(std::chrono::seconds(20));
      kill(helper, SIGCONT);  // a helper not ended by the save lands its writes now
      EXPECT_TRUE(ended && close.wait(std::chrono::seconds(20)));
      EXPECT_EQ(closed, r.want);
      EXPECT_TRUE(reap_helper_process(helper));
    } else {
      EXPECT_EQ(close_save_stream(st, &f, started), r.want) << r.line;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              append_only ? "test: cannot cut " + file + " back to 4 bytes: Input/output error\n" : "");
    if (append_only) ioctl(attrs, FS_IOC_SETFLAGS, &(flags &= ~FS_APPEND_FL));
    if (attrs >= 0) close(attrs);
    if (r.swap) {
      ASSERT_TRUE(unlink(file.c_str()) == 0 && rename(moved.c_str(), file.c_str()) == 0);
    }
    EXPECT_EQ(tqtest::read_file(file), r.after) << r.line;
  }
  std::string grown = "root\n";
  for (int row = 0; row < 7; ++row) grown += "grown\n";
  EXPECT_EQ(tqtest::read_file(roots), grown);
  retire_all();  // the last helper's record, failed, keeps its number until then
  EXPECT_TRUE(tqtest::fds_back_to(before));
}

// A store file the helper holds: a truncating open, as mxtest makes, starts the file anew on
// every run (the descriptor lives in the helper: nothing here can cut it), and leaves the
// helper no descriptor but its own.
TEST_F(RootHelpers, ATruncatingStoreOpenThroughTheHelperStartsTheFileAnew) {
  init_l_favt64();
  const std::string file = user_dir("nobody", kNobody, kNobody) + "/test";
  std::string fresh;
  std::ptrdiff_t held[2];  // the helper's open descriptors after each run
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    errno = 0;
    // Under the store's lock, as the matrix files open theirs: a lock the rules table lets its
    // holder wait on a helper (the rule checks are on).
    PDB64* p;
    {
      LOCK_SCOPE(l_favt64_lock);
      p = open_filespace64(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, kFsFreeList, 31, "utf8");
    }
    ASSERT_NE(p, nullptr) << strerror(errno);
    EXPECT_GT(p->fid, 65535);
    if (run == 0) fresh = tqtest::read_file(file);
    EXPECT_EQ(fresh.size(), 44u);  // the header and the free list's anchor, nothing more
    EXPECT_EQ(tqtest::read_file(file), fresh);
    PN64_HEADER h{};
    h.type = 123;
    h.size = 1000;
    EXPECT_EQ(alloc_filespace64(p, &h), int64_t(fresh.size()));
    EXPECT_EQ(close_filespace64(p), 0);
    EXPECT_GT(tqtest::read_file(file).size(), fresh.size());
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(helper_of(kNobody)->pid) + "/fd");
    held[run] = std::distance(fds, std::filesystem::directory_iterator());
  }
  EXPECT_EQ(held[1], held[0]);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
}

// What a process's descriptors lead to, sorted: "<n>:<target>" for 0..2, the target alone (a
// pipe's or socket's without its inode) for the others.
std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const std::string n = e.path().filename().string(), target = std::filesystem::read_symlink(e.path()).string();
    out.push_back(n.size() == 1 && n[0] < '3' ? n + ":" + target : target.substr(0, target.find('[')));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A helper runs with its user's ids and nothing of root's: its 0..2 the null device (when the
// program's own 0 is closed too) and its three ends; no other descriptor.
TEST_F(RootHelpers, TheHelperRunsWithTheUsersIdsOnly) {
  const std::string a = user_dir("nobody", kNobody, kNobody);
  const std::string b = user_dir("noentry", kNoEntry, kNoEntryGroup);
  for (const std::string& d : {a, b}) {
    const int stdin_copy = d == b ? fcntl(0, F_DUPFD_CLOEXEC, 3) : -1;  // b's helper starts with 0 closed
    if (stdin_copy >= 0) close(0);
    const int fd = u_open((d + "/x").c_str(), O_WRONLY | O_CREAT, 0600);
    const int err = errno;
    if (stdin_copy >= 0) dup2(stdin_copy, 0), close(stdin_copy);
    ASSERT_GT(fd, 65535) << d << ": " << strerror(err);
    u_close(fd);
  }
  const std::vector<std::string> held = {"0:/dev/null", "1:/dev/null", "2:/dev/null", "pipe:", "pipe:", "socket:"};
  for (const uid_t uid : {kNobody, kNoEntry}) {
    ASSERT_NE(helper_of(uid), nullptr);
    EXPECT_EQ(descriptors_of(helper_of(uid)->pid), held) << uid;
  }
  UFR_BLK* h = helper_of(kNobody);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(status_numbers(h->pid, "Uid"), (std::vector<long>{65534, 65534, 65534, 65534}));
  EXPECT_EQ(status_numbers(h->pid, "Gid"), (std::vector<long>{65534, 65534, 65534, 65534}));
  std::vector<gid_t> groups(64);
  int n = int(groups.size());
  ASSERT_GE(getgrouplist("nobody", kNobody, groups.data(), &n), 0);
  std::set<long> want(groups.begin(), groups.begin() + n);
  std::vector<long> got = status_numbers(h->pid, "Groups");
  EXPECT_EQ(std::set<long>(got.begin(), got.end()), want);
  EXPECT_EQ(status_text(h->pid, "CapEff"), "0000000000000000");
  EXPECT_EQ(status_text(h->pid, "NoNewPrivs"), "1");

  UFR_BLK* g = helper_of(kNoEntry);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(status_numbers(g->pid, "Uid"), (std::vector<long>{65533, 65533, 65533, 65533}));
  EXPECT_EQ(status_numbers(g->pid, "Gid"), (std::vector<long>{65532, 65532, 65532, 65532})) << "the folder's group";
  EXPECT_EQ(status_numbers(g->pid, "Groups"), std::vector<long>{}) << "no supplementary groups";
  struct stat st;
  ASSERT_EQ(stat((b + "/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNoEntry);
  EXPECT_EQ(st.st_gid, kNoEntryGroup);
}

// Its user never traces a helper, from its first instruction to its end: a process of the
// user, handed the helper's pid the moment its start forks it, tries to seize it and to open its
// memory for writing over and over until it has greeted, and once after, over twenty starts.
TEST_F(RootHelpers, ItsUserCannotTraceAHelperAtAnyPoint) {
  if (!tqtest::user_may_trace(kNobody, kNobody)) GTEST_SKIP() << "here no user may trace even its own processes";
  static std::atomic<const tqtest::UserTracer*> aimed{nullptr};
  int traced = 0;
  for (int start = 0; start < 20; ++start) {
    tqtest::UserTracer tracer(kNobody, kNobody);
    ASSERT_TRUE(tracer.ready()) << "the user's process did not start";
    aimed = &tracer;
    helper_forked_hook = [](pid_t pid) { aimed.load()->aim(pid); };
    UFR_ERR res{};
    UFR_BLK* blk = _ufr_create_blk(kNobody, kNobody, &res);
    helper_forked_hook = nullptr;
    const int won = tracer.stop();
    ASSERT_NE(blk, nullptr) << "no helper started: " << res.ufr_code << ", " << strerror(res.r.sys_code);
    const pid_t helper = blk->pid;
    free_blk(blk);
    EXPECT_TRUE(reap_helper_process(helper));
    ASSERT_GE(won, 0) << "the user's process was not aimed, or did not answer";
    traced += won > 0;
  }
  EXPECT_EQ(traced, 0) << "of 20 starts, those in which the user traced its helper or opened its memory";
}

TEST_F(RootHelpers, TwoUsersStartTwoHelpersAndOneUserSharesOne) {
  const std::string a = user_dir("a", kNobody, kNobody);
  const std::string b = user_dir("b", kNoEntry, kNoEntryGroup);
  std::atomic<int> good{0};
  auto writer = [&good](std::string path, std::string text) {
    return [path, text, &good] {
      for (int round = 0; round < 20; ++round) {
        const int fd = u_open((path + std::to_string(round)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd <= 65535) return;
        const bool ok = u_write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (u_close(fd) == 0 && ok) ++good;
      }
    };
  };
  std::vector<std::unique_ptr<Job>> jobs;
  jobs.push_back(std::make_unique<Job>(writer(a + "/one", "first writer")));
  jobs.push_back(std::make_unique<Job>(writer(a + "/two", "second writer of a")));
  jobs.push_back(std::make_unique<Job>(writer(b + "/three", "writer of b")));
  for (auto& j : jobs) ASSERT_TRUE(j->wait(std::chrono::seconds(60)));
  EXPECT_EQ(good.load(), 60);
  EXPECT_EQ(helper_count(kNobody), 1);
  EXPECT_EQ(helper_count(kNoEntry), 1);
  ASSERT_NE(helper_of(kNobody), nullptr);
  ASSERT_NE(helper_of(kNoEntry), nullptr);
  EXPECT_NE(helper_of(kNobody)->pid, helper_of(kNoEntry)->pid);
  EXPECT_EQ(tqtest::read_file(a + "/one19"), "first writer");
  EXPECT_EQ(tqtest::read_file(a + "/two7"), "second writer of a");
  struct stat st;
  ASSERT_EQ(stat((b + "/three3").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNoEntry);
  EXPECT_EQ(helper_of(kNobody)->transaction, 0) << "every descriptor was closed";
}

// A user's helper start waits for nothing of another user's: a start held at the fork (a
// reader inside the fork lock) holds up that user's requests only, which its helper serves
// once it has started.
TEST_F(RootHelpers, AHelperStartHoldsUpOnlyItsOwnUsersRequests) {
  const std::string a = user_dir("a", kNobody, kNobody);
  const std::string b = user_dir("b", kNoEntry, kNoEntryGroup);
  const auto write = [](std::string path) {
    return [path] {
      const int fd = u_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      EXPECT_GT(fd, 65535) << path;
      EXPECT_EQ(u_write(fd, "x", 1), 1);
      EXPECT_EQ(u_close(fd), 0);
    };
  };
  write(a + "/first")();  // a's helper runs
  ForkReader inside;
  const int waits = fork_writer_waits();
  Job b_start(write(b + "/held"));
  ASSERT_TRUE(tqtest::wait_until([&] { return fork_writer_waits() > waits; })) << "b's start did not reach its fork";
  Job a_write(write(a + "/meanwhile"));
  EXPECT_TRUE(a_write.wait(std::chrono::seconds(60))) << "a's request waited for b's start";
  Job c_start(write(user_dir("c", kNoEntry - 2, kNoEntryGroup) + "/held"));
  ASSERT_TRUE(tqtest::wait_until([] { return helper_starts().starts == 2; })) << "c's start waited for b's";
  Job b_again(write(b + "/again"));
  ASSERT_TRUE(tqtest::wait_until([] { return helper_starts().waiting == 1; })) << "b's second request did not wait";
  EXPECT_FALSE(b_start.done());
  inside.release();
  EXPECT_TRUE(b_start.wait(std::chrono::seconds(60)));
  EXPECT_TRUE(b_again.wait(std::chrono::seconds(60)));
  EXPECT_TRUE(c_start.wait(std::chrono::seconds(60)));
  EXPECT_EQ(tqtest::read_file(b + "/held") + tqtest::read_file(b + "/again"), "xx");
  EXPECT_EQ(helper_count(kNoEntry), 1);
  // Nor does a pass of a descriptor that a's helper, stopped, owes hold up b's.
  const int fd[2] = {u_open((a + "/first").c_str(), O_RDWR, 0), u_open((b + "/held").c_str(), O_RDWR, 0)};
  const pid_t stopped = helper_of(kNobody)->pid;
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  ASSERT_TRUE(tqtest::wait_until([&] { return tqtest::state_of(stopped) == 'T'; }));
  int passed[2] = {-1, -1};
  Job a_pass([&] { passed[0] = ufr_pass_fd(fd[0]); });
  UFR_BLK* const a_helper = helper_of(kNobody);
  ASSERT_TRUE(tqtest::wait_until([&] { LOCK_SCOPE(ufr_lock); return a_helper->req_queue != nullptr; }));
  Job b_pass([&] { passed[1] = ufr_pass_fd(fd[1]); });
  EXPECT_TRUE(b_pass.wait(std::chrono::seconds(60))) << "b's pass waited for a's stopped helper";
  kill(stopped, SIGCONT);
  EXPECT_TRUE(a_pass.wait(std::chrono::seconds(60)));
  for (int i = 0; i < 2; ++i) EXPECT_GE(passed[i], 0) << i, close(passed[i]), u_close(fd[i]);
}

TEST_F(RootHelpers, AKilledHelperFailsItsCallsAndTheNextCallStartsAFreshOne) {
  const std::string dir = user_dir("nobody", kNobody, kNobody);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(chown(fifo.c_str(), kNobody, kNobody), 0);
  const int fd = u_open(fifo.c_str(), O_RDWR, 0);  // the helper opens it; nobody writes
  ASSERT_GT(fd, 65535) << strerror(errno);
  UFR_BLK* h = helper_of(kNobody);
  ASSERT_NE(h, nullptr);
  const pid_t first = h->pid;
  ssize_t got = 0;
  int err = 0;
  Job reader([&] {
    char buf[8];
    got = u_read(fd, buf, sizeof buf);  // waits inside the helper
    err = errno;
  });
  ASSERT_TRUE(tqtest::wait_until([&] {
    LOCK_SCOPE(ufr_lock);
    return h->req_queue != nullptr;
  })) << "the read was not sent";
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(reader.wait()) << "the waiting read did not end";
  EXPECT_EQ(got, -1);
  EXPECT_EQ(err, EIO);
  EXPECT_TRUE(reap_helper_process(first));
  EXPECT_EQ(u_write(fd, "x", 1), -1) << "its descriptors are gone with it";
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(u_close(fd), -1);

  const int again = u_open((dir + "/after").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GT(again, 65535) << strerror(errno);
  EXPECT_EQ(u_write(again, "ok", 2), 2);
  EXPECT_EQ(u_close(again), 0);
  UFR_BLK* fresh = helper_of(kNobody);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh->pid, first);
  EXPECT_EQ(tqtest::read_file(dir + "/after"), "ok");
}

// Sends a reply as a helper that keeps the runtime waiting: before each piece (the first
// `singly` bytes one at a time, then the rest) 19 s of the tick clock pass, in a step of 1 s and
// one of 18 s, each made once the runtime waits on the helper and has seen the step before.
// False once the runtime has given the helper up (none reads its reply pipe).
bool paced_reply(int fd, const std::string& out, size_t singly) {
  for (size_t at = 0; at < out.size();) {
    for (const int step : {1, 18}) {
      int waits = 0;
      {
        LOCK_SCOPE(ufr_lock);  // where the runtime reads the clock and counts its waits
        waits = ufr_waits_within_bound();
        tqtest::TickClock::move(step);
      }
      bool gone = false;
      tqtest::wait_until([&] {
        const bool waited = ufr_waits_within_bound() > waits;
        pollfd pf{fd, 0, 0};
        gone = poll(&pf, 1, 0) == 1 && (pf.revents & POLLERR);
        return waited || gone;
      });
      if (gone) return false;
    }
    const size_t n = at < singly ? 1 : out.size() - at;
    if (write(fd, out.data() + at, n) != ssize_t(n)) return false;
    at += n;
  }
  return true;
}

// A helper that holds a call holds the others for that call's bound only, measured from the
// call's start whatever the helper sends. A store close waits on it under the store's lock, the
// helper stopped, or answering each of the close's requests 19 s after the last (within a bound
// that was per answer), or sending a reply a byte every 19 s: when the clock reaches the bound
// from the close's start, the helper is lost (a process ended, a stand-in's pipes closed) and the
// close fails with EIO; the closes that waited for the lock meanwhile, of root's own file in
// root's folder and of another user's file (its helper running), go on; the user's next call
// starts a fresh helper.
TEST_F(RootHelpers, AHelperSilentPastTheBoundIsLostAndHoldsNoOtherCall) {
  enum Way { kStopped, kAnswersSlowly, kByteByByte };
  constexpr uid_t kStandInUser = 4242091;
  init_l_favt64();
  tqtest::TickClock clock;
  for (const Way way : {kStopped, kAnswersSlowly, kByteByByte}) {
    SCOPED_TRACE(way == kStopped ? "stopped" : way == kAnswersSlowly ? "answers slowly" : "a byte at a time");
    const uid_t uid = way == kStopped ? kNobody : kStandInUser;
    const std::string n = std::to_string(int(way));
    const std::string a = user_dir("a" + n, uid, uid);
    std::atomic<bool> others_wait{false};  // the helper keeps the close waiting from then on
    std::unique_ptr<tqtest::StandInHelper> stand_in;
    if (way != kStopped)
      stand_in = std::make_unique<tqtest::StandInHelper>(uid, [](const std::string&, int32_t) { return false; });
    const std::string files[] = {a + "/s", base_ + "/s" + n, user_dir("b" + n, kNoEntry, kNoEntryGroup) + "/s"};
    PDB64* p[3];
    for (int i = 0; i < 3; ++i) {
      LOCK_SCOPE(l_favt64_lock);
      p[i] = open_filespace64(files[i].c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, kFsFreeList, 31, "utf8");
      ASSERT_NE(p[i], nullptr) << files[i];
      const PN64_HEADER h{123, {}, 1000};
      EXPECT_GT(alloc_filespace64(p[i], &h), 0);  // a page to write back at the close
    }
    UFR_BLK* helper = helper_of(uid);
    const pid_t stopped = helper->pid;
    if (way == kStopped) {
      ASSERT_EQ(kill(stopped, SIGSTOP), 0);
      ASSERT_TRUE(tqtest::wait_until([&] { return tqtest::state_of(stopped) == 'T'; }));
    } else {
      stand_in->send_with([&others_wait, singly = way == kByteByByte ? 3u : 0u](int fd, const std::string& out) {
        return tqtest::wait_until([&] { return others_wait.load(); }) && paced_reply(fd, out, singly);
      });
    }
    int res[3] = {1, 1, 1}, err[3] = {};
    const uint32_t began = tqtest::TickClock::now();
    uint32_t ended = 0;
    Job held([&] { res[0] = l_close_filespace64(p[0]), err[0] = errno, ended = tqtest::TickClock::now(); });
    ASSERT_TRUE(tqtest::wait_until([&] {
      LOCK_SCOPE(ufr_lock);
      return helper->req_queue != nullptr;
    })) << "the close did not reach the helper";
    Job others([&] {
      for (int i : {1, 2}) res[i] = l_close_filespace64(p[i]), err[i] = errno;
    });
    ASSERT_TRUE(tqtest::wait_until([] { return std::atomic_ref<int>(l_favt64_lock.so->d_sem->state).load() == 2; }))
        << "the other closes do not wait for the store's lock";
    others_wait = true;
    if (way == kStopped) tqtest::TickClock::move(int(kUfrCallSeconds));
    const bool done = held.wait(std::chrono::seconds(120)) && others.wait(std::chrono::seconds(60));
    if (!done && way == kStopped) kill(stopped, SIGCONT);  // the row failed: the waits may end
    ASSERT_TRUE(done) << "a call waited on the helper past the bound";
    EXPECT_EQ(std::vector<int>(res, res + 3), (std::vector<int>{-1, 0, 0}));
    EXPECT_EQ(err[0], EIO) << strerror(err[0]);
    EXPECT_EQ(ended - began, kUfrCallSeconds) << "the close did not end at the bound from its start";
    EXPECT_TRUE(reap_helper_process(stopped)) << "the lost helper was not ended";
    {
      LOCK_SCOPE(ufr_lock);
      EXPECT_LT(helper->send, 0) << "the helper was not lost";
    }
    EXPECT_EQ(u_close(u_open((a + "/after").c_str(), O_WRONLY | O_CREAT, 0644)), 0) << strerror(errno);
    EXPECT_TRUE(helper_of(uid) && helper_of(uid)->pid > 0 && helper_of(uid)->pid != stopped) << "no fresh helper";
    stand_in.reset();
    end_helpers();
  }
}

// The helper cuts its noted files and ends only when the undo of the process that started it
// asks: the signal not queued, or without the undo's value, or from anyone else (the helper's
// own user), changes nothing. A note goes with its descriptor's close: the undo that comes
// then cuts nothing of another file given the same number.
// A save that made its file in a user's folder and then fails (unkept), or is undone at the end
// of the process, removes the file from the folder it made it in, found by the folder's
// descriptor taken then: the user's folder moved away and its name made a link to a root folder
// holding a file of that name, root's file stays and the made one goes. Returns 0 when so.
int made_then_undone(const std::string& d, const std::string& roots, bool ending) {
  SAVE_FILE f;
  STREAM* st = open_save_stream((d + "/f").c_str(), O_RDWR | O_CREAT, 0644, "test", &f);
  if (!st || !u_is_helper_fd(s_get_fid(st))) return 100;
  if (rename(d.c_str(), (d + ".moved").c_str()) != 0 || symlink(roots.c_str(), d.c_str()) != 0) return 101;
  if (ending)
    undo_saves_in_progress();
  else
    close_save_stream(st, &f, false);
  const bool undone = tqtest::read_file(roots + "/f") == "root\n" && !std::filesystem::exists(d + ".moved/f");
  return unlink(d.c_str()) == 0 && rename((d + ".moved").c_str(), d.c_str()) == 0 && undone ? 0 : 1;
}

// The ending undo (run as a signal's, on the saving thread) while the helper makes the file,
// the folder's name made a link to a root folder as the helper opened it: root's empty file of
// that name there stays, as the user could not remove it.
char roots_e[PATH_MAX];
int made_while_ending(const std::string& d, const std::string& roots) {
  std::snprintf(roots_e, sizeof roots_e, "%s/e", roots.c_str());
  static const pthread_t saver = pthread_self();
  signal(SIGUSR1, +[](int) { undo_saves_in_progress(), _exit(access(roots_e, F_OK) == 0 ? 0 : 1); });
  tqtest::StandInHelper helper(kNobody, [&](const std::string& path, int32_t code) {
    if (code == UFR_PASS && path == d) rename(d.c_str(), (d + ".moved").c_str()), symlink(roots.c_str(), d.c_str());
    if (code == UFR_OPENAT) pthread_kill(saver, SIGUSR1);
    return code == UFR_OPENAT;
  });
  SAVE_FILE f;
  open_save_stream((d + "/e").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644, "test", &f);
  return 100;  // the undo did not come
}

TEST_F(RootHelpers, AMadeFilesUndoGoesByTheFolderItWasMadeIn) {
  const std::string d = user_dir("nobody", kNobody, kNobody) + "/d", roots = base_ + "/roots";
  ASSERT_TRUE(mkdir(d.c_str(), 0755) == 0 && chown(d.c_str(), kNobody, kNobody) == 0 && mkdir(roots.c_str(), 0700) == 0);
  tqtest::write_file(roots + "/f", "root\n");
  EXPECT_EQ(made_then_undone(d, roots, false), 0) << "the failure's undo";
  end_helpers();  // the child starts its own, which its undo ends
  EXPECT_EXIT(_exit(made_then_undone(d, roots, true)), testing::ExitedWithCode(0), "") << "the ending undo";
  tqtest::write_file(roots + "/e", "");
  EXPECT_EXIT(_exit(made_while_ending(d, roots)), testing::ExitedWithCode(0), "") << "the ending undo during the make";
}

// The ending undo reaches a helper only on its control socket, which root alone holds: no
// signal its user can send, whatever it carries, makes it act as on the undo (the old undo
// signal with the undo's value, forged as root's); the message ends it with its status, having
// changed nothing (this process cuts after its end).
TEST_F(RootHelpers, OnlyTheUndoMessageOnItsControlSocketEndsTheHelperAsTheUndo) {
  const std::string file = user_dir("nobody", kNobody, kNobody) + "/f";
  const int fd = u_open(file.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GT(fd, 65535) << strerror(errno);
  ASSERT_EQ(u_write(fd, "12345678", 8), 8);
  const pid_t helper = helper_of(kNobody)->pid;
  const pid_t c = fork();
  if (c == 0) {
    siginfo_t forged{};  // root's queued value, as root's undo signal carried it
    forged.si_signo = SIGUSR2;
    forged.si_code = SI_QUEUE;
    forged.si_value.sival_int = 0x756e646f;
    _exit(setuid(kNobody) == 0 && syscall(SYS_rt_sigqueueinfo, helper, SIGUSR2, &forged) == 0 ? 0 : 1);
  }
  int st = 0;
  ASSERT_TRUE(c > 0 && tqtest::wait_until([&] { return waitpid(c, &st, WNOHANG) == c; }) && st == 0);
  ASSERT_TRUE(tqtest::wait_until([&] { return waitpid(helper, &st, WNOHANG) == helper; }));
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR2) << "the signal's own action ends it: " << st;
  u_close(fd);
  retire_all();
  const int again = u_open(file.c_str(), O_RDWR | O_APPEND, 0);
  ASSERT_GT(again, 65535) << strerror(errno);
  const pid_t next = helper_of(kNobody)->pid;
  ASSERT_EQ(send(helper_of(kNobody)->ctl, &kUfrUndoMessage, 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(tqtest::wait_until([&] { return waitpid(next, &st, WNOHANG) == next; }));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == kUfrUndoneStatus) << st;
  EXPECT_EQ(u_write(again, "9", 1), -1) << "a request after the undo performed";
  EXPECT_EQ(tqtest::read_file(file), "12345678");
  u_close(again);  // the helper is gone: its number only is let go
}

TEST_F(RootHelpers, WithoutAHelperTheCallFailsClearly) {
  const std::string dir = user_dir("nobody", kNobody, kNobody);
  {  // a start under way when the helpers close down makes no helper either
    ForkReader inside;
    const int waits = fork_writer_waits();
    int fd = 0, err = 0;
    Job start([&] {
      fd = u_open((dir + "/f").c_str(), O_WRONLY | O_CREAT, 0644);
      err = errno;
    });
    ASSERT_TRUE(tqtest::wait_until([&] { return fork_writer_waits() > waits; })) << "the start did not reach its fork";
    ufr_close_all();
    inside.release();
    ASSERT_TRUE(start.wait(std::chrono::seconds(60)));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, EACCES);
    EXPECT_EQ(helper_count(kNobody), 0);
  }
  ufr_close_all();
  errno = 0;
  EXPECT_EQ(u_open((dir + "/f").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(m_mkdir((dir + "/d").c_str(), 0755), -1);
  EXPECT_EQ(errno, EACCES);
  struct stat st;
  EXPECT_EQ(stat((dir + "/f").c_str(), &st), -1) << "nothing was made as root";
  EXPECT_EQ(stat((dir + "/d").c_str(), &st), -1);
  ufr_disable = 0;
  const int fd = u_open((dir + "/f").c_str(), O_WRONLY | O_CREAT, 0644);
  EXPECT_GT(fd, 65535);
  u_close(fd);
}

TEST_F(RootHelpers, TheUsersOwnLimitsApplyAndRelativePathsKeepTheirMeaning) {
  const std::string dir = user_dir("nobody", kNobody, kNobody);
  const std::string shut = dir + "/shut";
  ASSERT_EQ(mkdir(shut.c_str(), 0555), 0);
  ASSERT_EQ(chown(shut.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(u_open((shut + "/f").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EACCES) << "the helper may not write there either";

  // The helper started in one folder; a relative name means the caller's folder now.
  const int first = u_open((dir + "/start").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GT(first, 65535);
  u_close(first);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  const int rel = u_open("relative", O_WRONLY | O_CREAT, 0644);
  const int rel_err = errno;
  EXPECT_EQ(chdir(cwd), 0);
  ASSERT_GT(rel, 65535) << strerror(rel_err);
  u_close(rel);
  struct stat st;
  ASSERT_EQ(stat((dir + "/relative").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
}

// ---- the road a path takes ------------------------------------------------------------------

// A link owned by uid at `at`, leading to `to`.
void user_link(const std::string& to, const std::string& at, uid_t uid) {
  EXPECT_EQ(symlink(to.c_str(), at.c_str()) + lchown(at.c_str(), uid, uid), 0) << at;
}

// Whose helper a path's call goes to (0: root's own call), from what no user can redirect, and
// whether it acts on the folder the walk saw (others than its user control the path): a
// (nobody's) holds a folder and a file of root's, a file, a folder and a link of another user's
// and a link of its own; r (root's) a file of that other user's, root's link to a, that user's
// link and a loop of root's links.
TEST_F(RootHelpers, APathsRoadIsChosenFromWhatNoUserCanRedirect) {
  const std::string a = user_dir("a", kNobody, kNobody), r = user_dir("r", 0, 0);
  for (const std::string& f : {a + "/theirs", a + "/roots", r + "/theirs"}) tqtest::write_file(f, "");
  ASSERT_EQ(chown((a + "/theirs").c_str(), kNoEntry, kNoEntryGroup) + chown((r + "/theirs").c_str(), kNoEntry, kNoEntryGroup), 0);
  ASSERT_EQ(mkdir((a + "/rootsub").c_str(), 0755) + symlink(a.c_str(), (r + "/to_a").c_str()) + symlink("self", (r + "/self").c_str()), 0);
  ASSERT_EQ(mkdir((a + "/their_dir").c_str(), 0755) + chown((a + "/their_dir").c_str(), kNoEntry, kNoEntryGroup), 0);
  user_link(r, r + "/theirs_link", kNoEntry);
  user_link(r, a + "/their_link", kNoEntry);
  user_link(r, a + "/own_link", kNobody);
  const struct {
    std::string path;
    uid_t road;
    bool walked = false;
    int err = 0;
  } rows[] = {
      {a + "/theirs", kNoEntry, true},    // a file goes by its owner, on the folder nobody controls
      {a + "/missing", kNobody},          // a missing one by its folder
      {a + "/rootsub/missing", kNobody},  // root's folder, in a folder of nobody's
      {a + "/roots", kNobody},            // root's file, in a folder of nobody's
      {a + "/their_dir/missing", kNoEntry, true},  // a folder of another user's in nobody's
      {a + "/their_link/missing", 0, false, EACCES},  // that user's link, which nobody may swap
      {a + "/own_link/missing", kNobody},  // nobody's own link: its helper follows it
      {r + "/theirs", kNoEntry},
      {r + "/missing", 0},
      {r + "/to_a/missing", kNobody},     // root's link followed
      {r + "/theirs_link/missing", kNoEntry},  // a user's link: its owner follows it
      {r + "/self", 0, false, ELOOP},     // followed 40 times
  };
  for (const auto& row : rows) {
    UFR_ROAD road;
    ASSERT_EQ(road_walk(row.path.c_str(), true, &road), 0);
    EXPECT_EQ(std::make_tuple(road.helper ? road.uid : 0, road.walked, road.err), std::make_tuple(row.road, row.walked, row.err))
        << row.path;
  }
  EXPECT_EQ(u_open((r + "/self").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, ELOOP);
}

// A link or folder of a user's never leads root's own call. Through a user's link to a file or
// folder of root's, each call that changes a file goes to the user's helper, which is refused;
// a name that a user swaps between the walk and root's own call (in w, root's folder open to
// every user) makes the call walk again, to that user's helper; a save's folder missing at the
// walk is the save's error, whatever appears there after. Another user's file in the user's
// folder, swapped for the user's link to that other user's private file, leads that user's
// helper nowhere. Root's file, folder, the other user's file and the user's own file are left as
// they were, no descriptor is left behind, here or in a helper.
std::function<void()> swap_name;  // done once, at the seam

TEST_F(RootHelpers, AUsersLinkOrSwappedNameNeverLeadsRootsOwnCall) {
  const std::string u = user_dir("u", kNobody, kNobody), r = user_dir("r", 0, 0), w = user_dir("w", 0, 0);
  const std::string secret = r + "/secret", own = u + "/own";  // the user's own file, its times 0
  tqtest::write_file(secret, "secret");
  tqtest::write_file(own, "");
  const timespec epoch[2] = {};
  ASSERT_EQ(chmod(w.c_str(), 0777) + mkdir((r + "/keep").c_str(), 0755) + mkdir((w + "/d").c_str(), 0755) +
                chmod(secret.c_str(), 0600) + chown(own.c_str(), kNobody, kNobody) + utimensat(AT_FDCWD, own.c_str(), epoch, 0),
            0);
  user_link(secret, u + "/file", kNobody);
  user_link(r, u + "/dir", kNobody);
  const std::string bdir = user_dir("b", kNoEntry, kNoEntryGroup), theirs = u + "/theirs";  // another user's
  for (const std::string& f : {bdir + "/private", theirs}) {
    tqtest::write_file(f, "b's");
    ASSERT_EQ(chown(f.c_str(), kNoEntry, kNoEntryGroup), 0);
  }
  ASSERT_EQ(chmod(bdir.c_str(), 0700), 0);
  const auto save = [](const std::string& path) {  // a replacing save, kept when it opens
    SAVE_FILE f;
    STREAM* st = open_save_stream(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, "test", &f);
    return st && start_save_writes(st, &f) == 0 && s_write(st, "x", 1) == 1 ? close_save_stream(st, &f, true) : -1;
  };
  end_helpers();
  const int fds_before = tqtest::open_fd_count();
  struct stat was {};
  ASSERT_EQ(stat(secret.c_str(), &was), 0);
  road_call_hook = [](const char*) {
    if (auto swap = std::exchange(swap_name, nullptr)) swap();
  };
  enum Swap { kNone, kFolder, kLink, kFile, kUsersFolder, kFifo, kMissingFolder, kTheirs };
  std::thread reader;  // opens the user's FIFO for reading once its helper is asked, not before
  bool asked = false;
  int reading = -1;
  const struct {
    const char* what;
    std::function<int()> call;
    int err;  // 0: the call succeeds, made by the user's helper
    Swap swap = kNone;
    bool descriptors = false;  // the folder opened by the descriptor walk
  } rows[] = {
      {"an append through a link to root's file", [&] { return u_open((u + "/file").c_str(), O_WRONLY | O_APPEND, 0); }, EACCES},
      {"a truncating open through a link to root's folder", [&] { return u_open((u + "/dir/secret").c_str(), O_RDWR | O_TRUNC, 0); }, EACCES},
      {"a file made there", [&] { return u_open64((u + "/dir/new").c_str(), O_WRONLY | O_CREAT, 0644); }, EACCES},
      {"an unlink", [&] { return u_unlink((u + "/dir/secret").c_str()); }, EACCES},
      {"a folder made", [&] { return m_mkdir((u + "/dir/made").c_str(), 0755); }, EACCES},
      {"a folder removed", [&] { return u_rmdir((u + "/dir/keep").c_str()); }, EACCES},
      {"a rename", [&] { return u_rename((u + "/dir/secret").c_str(), (u + "/dir/moved").c_str()); }, EACCES},
      {"the times", [&] { return u_utimens((u + "/file").c_str()); }, EACCES},
      {"the mode", [&] { return u_chmod((u + "/dir").c_str(), 0777); }, EPERM},
      {"the times of the user's own file", [&] { return u_utimens(own.c_str()); }, 0},
      {"an append, its folder swapped for a link", [&] { return u_open((w + "/d/secret").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644); }, EACCES, kFolder},
      {"the same, by the descriptor walk", [&] { return u_open((w + "/d/secret").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644); }, EACCES, kFolder, true},
      {"a file made, its name taken by a link", [&] { return u_open((w + "/new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); }, EACCES, kLink},
      {"the same, by the descriptor walk", [&] { return u_open((w + "/new2").c_str(), O_WRONLY | O_CREAT, 0644); }, EACCES, kLink, true},
      {"a file made, its name taken by a user's file", [&] { return u_open((w + "/theirs").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); }, EACCES, kFile},
      {"a folder made, its folder swapped for the user's own", [&] { return m_mkdir((w + "/d/made").c_str(), 0755); }, 0, kUsersFolder},
      {"a file made, its folder swapped for the user's own", [&] { return u_close(u_open((w + "/d/made").c_str(), O_WRONLY | O_CREAT, 0644)); }, 0, kUsersFolder},
      {"a file made, its name taken by the user's FIFO", [&] { return u_close(u_open((w + "/fifo").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)); }, 0, kFifo},
      {"a save, its folder missing at the walk, then a link", [&] { return save(w + "/sub/secret"); }, EACCES, kMissingFolder},
      {"another user's file, swapped for a link", [&] { return u_open(theirs.c_str(), O_WRONLY | O_TRUNC, 0); }, EACCES, kTheirs},
      {"the times of another user's file in the user's folder", [&] { return u_utimens(theirs.c_str()); }, 0},
  };
  for (const auto& row : rows) {
    if (row.swap == kFolder || row.swap == kUsersFolder) swap_name = [&, link = row.swap == kFolder] {
      ASSERT_EQ(rename((w + "/d").c_str(), (w + "/away").c_str()), 0);
      if (link) user_link(r, w + "/d", kNobody);
      else ASSERT_EQ(mkdir((w + "/d").c_str(), 0755) + chown((w + "/d").c_str(), kNobody, kNobody), 0);
    };
    if (row.swap == kLink) swap_name = [&, at = w + (row.descriptors ? "/new2" : "/new")] { user_link(secret, at, kNobody); };
    if (row.swap == kFile) swap_name = [&] {
      tqtest::write_file(w + "/theirs", "theirs");
      ASSERT_EQ(chown((w + "/theirs").c_str(), kNobody, kNobody) + chmod((w + "/theirs").c_str(), 0400), 0);
    };
    if (row.swap == kMissingFolder) swap_name = [&] { user_link(r, w + "/sub", kNobody); };
    if (row.swap == kTheirs) swap_name = [&] {
      ASSERT_EQ(rename(theirs.c_str(), (theirs + ".away").c_str()), 0);
      user_link(bdir + "/private", theirs, kNobody);
    };
    if (row.swap == kFifo) swap_name = [&] {
      ASSERT_EQ(mkfifo((w + "/fifo").c_str(), 0666) + chown((w + "/fifo").c_str(), kNobody, kNobody), 0);
      reader = std::thread([&] {
        asked = tqtest::wait_until([] { UFR_BLK* b = helper_of(kNobody); LOCK_SCOPE(ufr_lock); return b && b->req_queue; });
        reading = open((w + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
      });
    };
    road_descriptor_walk = row.descriptors;
    errno = 0;
    const int res = row.call();
    const int err = errno;
    road_descriptor_walk = false;
    if (reader.joinable()) {
      reader.join();
      close(reading);
      EXPECT_TRUE(asked) << row.what << ": root's own open waited on the FIFO";
    }
    EXPECT_EQ(swap_name, nullptr) << row.what << ": root's own call was not made";
    EXPECT_EQ(res, row.err ? -1 : 0) << row.what;
    EXPECT_EQ(row.err ? err : 0, row.err) << row.what << ": " << strerror(err);
    struct stat now {};
    EXPECT_TRUE(stat(secret.c_str(), &now) == 0 && now.st_mode == was.st_mode && now.st_uid == 0 &&
                now.st_mtim.tv_nsec == was.st_mtim.tv_nsec && now.st_mtim.tv_sec == was.st_mtim.tv_sec)
        << row.what;
    EXPECT_EQ(tqtest::read_file(secret), "secret") << row.what;
    EXPECT_TRUE(stat(r.c_str(), &now) == 0 && (now.st_mode & 07777) == 0755) << row.what;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(r), {}), 2) << row.what << ": root's folder changed";
    if (row.swap == kUsersFolder) {
      struct stat made {};
      EXPECT_TRUE(lstat((w + "/d/made").c_str(), &made) == 0 && made.st_uid == kNobody) << row.what << ": made by root";
      EXPECT_EQ(system(("rm -r '" + w + "/d'").c_str()), 0);
    }
    if (row.swap == kFolder || row.swap == kUsersFolder) {
      EXPECT_EQ((row.swap == kFolder ? unlink((w + "/d").c_str()) : 0) + rename((w + "/away").c_str(), (w + "/d").c_str()), 0);
    }
    if (row.swap == kMissingFolder) EXPECT_EQ(unlink((w + "/sub").c_str()), 0);
    if (row.swap == kTheirs) EXPECT_EQ(unlink(theirs.c_str()) + rename((theirs + ".away").c_str(), theirs.c_str()), 0);
  }
  road_call_hook = nullptr;
  // The times rows again, many times: a helper keeps no descriptor of them.
  std::vector<int> helper_fds;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(u_utimens(own.c_str()) + u_utimens(theirs.c_str()) + u_chmod(own.c_str(), 0644), 0);
    for (const uid_t uid : {kNobody, kNoEntry})
      helper_fds.push_back(int(std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(helper_of(uid)->pid) + "/fd"), {})));
  }
  EXPECT_EQ(std::vector<int>(helper_fds.begin(), helper_fds.begin() + 2), std::vector<int>(helper_fds.begin() + 2, helper_fds.end()));
  EXPECT_EQ(tqtest::read_file(bdir + "/private"), "b's") << "the other user's private file was written";
  end_helpers();
  EXPECT_TRUE(tqtest::fds_back_to(fds_before)) << "a descriptor left by root's own calls";
  EXPECT_EQ(tqtest::read_file(w + "/theirs"), "theirs") << "the user's file was cut by root";
  struct stat touched {};
  EXPECT_TRUE(stat(own.c_str(), &touched) == 0 && touched.st_mtime > 0) << "the user's own file was not touched";
}

// A helper is its user's: one that lies (traced, it answers what its user likes) leads root to
// nothing its user could not do. The stand-in answers with real descriptors this process can
// reach, opened as root: the times and mode through the user's link to root's file are the
// helper's own calls, whatever it answers; a file it claims to have made, in root's folder
// reached by the user's link, is the user's own there, which the failed save's undo leaves (its
// user has no right to remove it).
TEST_F(RootHelpers, AHelperThatLiesLeadsRootToNothingItsUserCouldNotDo) {
  constexpr uid_t kUser = 4242081;
  const std::string u = user_dir("u", kUser, kUser), r = user_dir("r", 0, 0), secret = r + "/secret", theirs = r + "/theirs";
  tqtest::write_file(secret, "secret");
  tqtest::write_file(theirs, "theirs");
  ASSERT_EQ(chmod(secret.c_str(), 0600) + chown(theirs.c_str(), kUser, kUser), 0);
  user_link(secret, u + "/file", kUser);
  user_link(r, u + "/d", kUser);
  struct stat was {};
  ASSERT_EQ(stat(secret.c_str(), &was), 0);
  tqtest::StandInHelper helper(kUser, [](const std::string&, int32_t) { return false; });
  helper.real_opens();
  helper.fail(UFR_OPEN, ENOENT, u + "/d/theirs");  // no such file, for the open in place
  helper.fail(UFR_WRITE, EFBIG);
  const struct {
    const char* what;
    std::function<void()> call;
  } rows[] = {
      {"the times", [&] { u_utimens((u + "/file").c_str()); }},
      {"the mode", [&] { u_chmod((u + "/file").c_str(), 0666); }},
      {"a save it claims to have made the file of", [&] {
         SAVE_FILE f;
         STREAM* st = open_save_stream((u + "/d/theirs").c_str(), O_RDWR | O_CREAT, 0644, "test", &f);
         ASSERT_NE(st, nullptr) << strerror(errno);
         EXPECT_EQ(start_save_writes(st, &f), 0);
         EXPECT_EQ(s_write(st, "x", 1), 1);
         EXPECT_EQ(close_save_stream(st, &f, true), -1);
       }},
  };
  for (const auto& row : rows) {
    row.call();
    struct stat now {};
    EXPECT_TRUE(stat(secret.c_str(), &now) == 0 && now.st_mode == was.st_mode && now.st_mtim.tv_sec == was.st_mtim.tv_sec &&
                now.st_mtim.tv_nsec == was.st_mtim.tv_nsec)
        << row.what << ": root's file changed";
    EXPECT_EQ(tqtest::read_file(theirs), "theirs") << row.what << ": the user's file in root's folder";
  }
}

// What the road keeps of a chain of root's folders (k/a/b, kept by a first open in b) is let go
// when the chain changes: the next open (made if missing) lands where a walk of the path leads
// now, on the road it leads to (a user's FIFO put in a folder opened to all is that user's).
TEST_F(RootHelpers, AKeptFolderThatChangedIsWalkedAgain) {
  const std::string k = user_dir("k", 0, 0), a = k + "/a", b = a + "/b", c = k + "/c";
  int reading = -1;  // the FIFO's reader, so that no open of it waits
  const struct {
    const char* what;
    std::function<void()> change;
    std::string lands;  // the file made, and its owner
    uid_t owner;
    int err = 0;
  } rows[] = {
      {"renamed, another made in its place", [&] { ASSERT_EQ(rename(b.c_str(), (k + "/old").c_str()) + mkdir(b.c_str(), 0755), 0); }, b + "/f", 0},
      {"replaced by root's link to another folder", [&] { ASSERT_EQ(rename(b.c_str(), (k + "/old").c_str()) + symlink(c.c_str(), b.c_str()), 0); }, c + "/f", 0},
      {"given to a user", [&] { ASSERT_EQ(chown(b.c_str(), kNobody, kNobody), 0); }, b + "/f", kNobody},
      {"a folder above it given to a user", [&] { ASSERT_EQ(chown(a.c_str(), kNobody, kNobody), 0); }, b + "/f", 0, EACCES},
      {"opened to all, sticky, a user's FIFO made at the missing name as it is opened", [&] {
         ASSERT_EQ(chmod(b.c_str(), 01777), 0);
         ASSERT_EQ(u_close(u_open((b + "/second").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)), 0);  // kept again, open to all
         swap_name = [&] {
           ASSERT_EQ(mkfifo((b + "/f").c_str(), 0666) + chown((b + "/f").c_str(), kNobody, kNobody), 0);
           reading = open((b + "/f").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         };
       }, b + "/f", kNobody},
      {"opened to all, root's file swapped for a user's as it is opened", [&] {
         ASSERT_EQ(chmod(b.c_str(), 0777), 0);
         ASSERT_EQ(u_close(u_open((b + "/second").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)), 0);  // kept again, open to all
         tqtest::write_file(b + "/f", "");
         swap_name = [&] {
           tqtest::write_file(b + "/theirs", "");
           ASSERT_EQ(chown((b + "/theirs").c_str(), kNobody, kNobody) + rename((b + "/theirs").c_str(), (b + "/f").c_str()), 0);
         };
       }, b + "/f", kNobody},
  };
  road_call_hook = [](const char*) {
    if (auto swap = std::exchange(swap_name, nullptr)) swap();
  };
  for (const auto& row : rows) {
    ASSERT_EQ(system(("rm -rf '" + a + "' '" + c + "' '" + k + "/old' && mkdir -p '" + b + "' '" + c + "'").c_str()), 0);
    road_forget_kept();
    ASSERT_EQ(u_close(u_open((b + "/first").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)), 0) << row.what;
    row.change();
    errno = 0;
    const int fd = u_open((b + "/f").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err = errno;
    if (reading >= 0) close(std::exchange(reading, -1));
    EXPECT_EQ(fd < 0 ? err : 0, row.err) << row.what << ": " << strerror(err);
    EXPECT_EQ(fd >= 0 && u_is_helper_fd(fd), row.owner != 0) << row.what << ": the road " << fd << " " << strerror(err);
    if (fd >= 0) u_close(fd);
    struct stat st {};
    EXPECT_EQ(lstat(row.lands.c_str(), &st) == 0 ? int(st.st_uid) : -1, row.err ? -1 : int(row.owner)) << row.what;
    EXPECT_FALSE(std::filesystem::exists(k + "/old/f")) << row.what << ": made in the folder that was kept";
  }
  road_call_hook = nullptr;
  // Another folder mounted over b, in a mount namespace of a child's own (where the system lets
  // one be made): nothing in the chain changed, but its path leads elsewhere.
  ASSERT_EQ(system(("rm -rf '" + a + "' '" + c + "' && mkdir -p '" + b + "' '" + c + "'").c_str()), 0);
  const pid_t child = fork();
  if (child == 0) {
    road_forget_kept();
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
    if (u_close(u_open((b + "/first").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) != 0) _exit(3);
    if (mount(c.c_str(), b.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(2);
    u_close(u_open((b + "/f").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    _exit(std::filesystem::exists(c + "/f") ? 0 : 1);
  }
  int st = 0;
  ASSERT_TRUE(child > 0 && tqtest::reap_within(child, &st));
  if (WIFEXITED(st) && WEXITSTATUS(st) == 2) GTEST_SKIP() << "no mount namespace here: the mounted-over case is not run";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "mounted over: made in the folder that was kept, " << st;
}

// tqufr started by hand, as root: without a user's ids (the three descriptors only), or asked
// for root's, it refuses with the failure greeting. Given nobody's, stopped with a request queued
// (a file to make) when its parent's run ends (its end of the request pipe, or of the control
// socket, closed), then continued: it ends without performing it.
TEST(Tqufr, StartedByHand) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to check the refusal";
  tqtest::TempDir dir;
  chmod(dir.path().c_str(), 0777);
  chmod(std::filesystem::path(dir.path()).parent_path().c_str(), 0711);  // the user may pass to it
  const std::string made = dir.file("made");
  for (const int closed : {-2, -1, 0, 1}) {  // no ids; root's; the request pipe's end; the control socket's
    const bool as_user = closed >= 0;
    int req[2], rep[2], ctl[2];
    ASSERT_EQ(pipe2(req, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(rep, O_CLOEXEC), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ctl), 0);
    const std::string exe = tqtest::bin_path("tqufr");
    std::vector<std::string> args = {"tqufr", std::to_string(req[0]), std::to_string(rep[1]), std::to_string(ctl[1])};
    if (closed == -1) args.insert(args.end(), {"0", "0"});
    if (as_user) args.insert(args.end(), {"65534", "65534", "65534"});  // nobody, its group, its groups
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      for (int fd : {req[0], rep[1], ctl[1]}) fcntl(fd, F_SETFD, 0);  // the helper's ends only
      execv(exe.c_str(), argv.data());
      _exit(99);
    }
    close(req[0]);
    close(rep[1]);
    close(ctl[1]);
    int32_t g[5] = {-1, -1, -1, -1, -1};
    EXPECT_TRUE(read_all(rep[0], g, sizeof g));
    EXPECT_EQ(g[0], 0);
    EXPECT_EQ(g[1], as_user ? 0 : -6);
    EXPECT_EQ(g[2], as_user ? 0 : closed == -2 ? EINVAL : EPERM);
    EXPECT_EQ(g[4], 0);
    if (as_user) {
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
      ASSERT_TRUE(tqtest::wait_until([&] { return tqtest::state_of(pid) == 'T'; }));
      std::string request(kUfrRequestHeadBytes, '\0');
      ufr_put_request_head(UfrRequestHead{1, UFR_OPEN, 3}, request.data());
      char arg[kUfrArgHeadMax];
      request.append(arg, size_t(ufr_put_arg_head(UFR_BYTES, int64_t(made.size() + 1), arg)));
      request.append(made.c_str(), made.size() + 1);
      request.append(arg, size_t(ufr_put_arg_head(UFR_INT, O_RDWR | O_CREAT, arg)));
      request.append(arg, size_t(ufr_put_arg_head(UFR_INT, 0644, arg)));
      ASSERT_EQ(write(req[1], request.data(), request.size()), ssize_t(request.size()));
    }
    close(closed == 1 ? ctl[0] : req[1]);  // the run has ended
    kill(pid, SIGCONT);
    int st = 0;
    EXPECT_TRUE(tqtest::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), as_user ? 0 : 1);
    EXPECT_FALSE(std::filesystem::exists(made)) << "a request of an ended run performed, " << closed;
    close(rep[0]);
    close(closed == 1 ? req[1] : ctl[0]);
  }
}

}  // namespace
