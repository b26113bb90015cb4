// Stand-ins for a user's root file helper: a helper record adopted on two pipes whose far
// ends the test holds, the wire read and written by hand (FakeHelper), or served by a task
// that answers every request but the ones it is told to hold (StandInHelper); a process of the
// helper's user that tries to trace it (UserTracer); and the end of the real helpers a test
// started.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ufr/life.h"
#include "platform/ufr/wire.h"

namespace tqtest {

struct WireRequest {
  int32_t seq = -1, code = -1;
  std::vector<std::pair<int32_t, int64_t>> args;  // type, value (capacity for type 4)
  std::string bytes;                               // of a type-3 argument
};

// Reads n bytes, each piece within the event bound (an interrupted read retried); false on end
// of file, error or bound.
bool read_all(int fd, void* p, size_t n);
bool read_wire(int fd, WireRequest* w);
// A reply's bytes: sequence, result code, 8 bytes of result, then the buffers (index, bytes).
std::string reply_bytes(int32_t seq, int32_t code, int64_t r,
                        const std::vector<std::pair<int32_t, std::string>>& bufs = {});

// A helper record on two pipes whose far ends the test holds.
struct FakeHelper {
  int req_r = -1, rep_w = -1, ctl = -1;  // ctl: the helper's end of the control socket
  tq::UFR_BLK* blk = nullptr;
  int blk_send = -1;
  int vfd(int own) const { return (blk_send << tq::kUfrFdBits) | own; }

  explicit FakeHelper(uid_t uid);
  ~FakeHelper();
  void send(const std::string& bytes);
};

// A helper for uid served by a task of its own: an open answers a new descriptor, a write
// all its bytes, a read the end of the file, a pass the file at the descriptor's path as it is
// on disk (else the null device), anything else success; except that a request
// for which hold(path, code) is true (for a request on a descriptor, the path it was opened
// with) is kept unanswered, as by a helper that has stopped answering. end() (or the
// destructor) closes the reply pipe: the held requests fail as a lost helper's do.
class StandInHelper {
 public:
  using Hold = std::function<bool(const std::string& path, int32_t code)>;
  StandInHelper(uid_t uid, Hold hold);
  ~StandInHelper();
  int held() const;  // requests kept unanswered so far
  // Answers the held requests and holds no more.
  void release();
  // Requests of that code (on path only, when given) fail from now on with the error number err
  // (a helper whose call failed, or lied).
  void fail(int32_t code, int err, const std::string& path = "");
  // From now on an open answers a descriptor of this process on the file at its path, opened as
  // root, and the record names this process: a helper that lies could claim any file, and what
  // this process does next on its word reaches that file (through /proc/<pid>/fd).
  void real_opens();
  // Replies go through send from now on, given the reply pipe's end and a reply's bytes (false
  // once the pipe is gone): a helper that answers as slowly, or in as many pieces, as it likes.
  using Send = std::function<bool(int fd, const std::string& bytes)>;
  void send_with(Send send);
  // The bytes the writes on descriptors opened for path carried, in the order answered.
  std::string written(const std::string& path) const;
  void end();
  struct State;  // shared with the serving task

 private:
  std::shared_ptr<State> state_;
};

// A process of uid (group gid, no other groups) that, once aimed at a process, tries to trace
// it over and over until it is told to stop, then once more: PTRACE_SEIZE (until one holds)
// and an open of /proc/<pid>/mem for writing, each attempt. Its end lets go of what it traces.
class UserTracer {
 public:
  UserTracer(uid_t uid, gid_t gid);  // returns once the process runs as the user
  ~UserTracer();                     // a tracer not stopped is killed and reaped
  UserTracer(const UserTracer&) = delete;
  UserTracer& operator=(const UserTracer&) = delete;
  bool ready() const { return ready_; }
  // Aims it at pid: one write on a pipe, so a seam called under the fork lock may call it.
  void aim(pid_t pid) const;
  // Tells it to stop and reaps it: the number of attempts that succeeded, -1 when it failed.
  int stop();

 private:
  pid_t pid_ = -1;
  int cmd_ = -1, res_ = -1;
  bool ready_ = false;
};
// Whether this machine lets a user trace a process of its own that it did not start, left
// traceable as an exec under the user's ids leaves it (no Yama scope above 0, no filter on
// ptrace): a UserTracer of uid aimed at such a process. A row showing that a user cannot trace
// its helper shows something only where this holds.
bool user_may_trace(uid_t uid, gid_t gid);

// Waits for a helper process to end (killing it after the bound): false when it was killed.
bool reap_helper_process(pid_t pid);
// Ends every helper, process and record; the next call for a user starts a fresh one.
void end_helpers();

}  // namespace tqtest
