// The exchange with one root file helper over its pipes (see pipe.h).
//
// A request whose buffer the reading thread is filling (`filling`) stays queued until the
// reader marks it done, so a helper failed meanwhile never answers it twice. A failed
// helper's send number stays taken by a /dev/null placeholder until the record is retired,
// so a stale virtual descriptor can never reach a newer helper that got the same number.
#include "platform/ufr/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/machine.h"
#include "platform/rules.h"
#include "platform/sleep.h"
#include "platform/startup.h"
#include "platform/task.h"
#include "platform/tick.h"

namespace tq {

namespace {

int devnull_fd = -1;  // source of the placeholders
std::atomic<int> waits_within;  // the test seam's count (ufr_waits_within_bound)

// The calls of this thread's span under the locks a helper's wait may be held under share the
// bound that began with the first of them.
struct SpanBound {
  uint32_t span, since;
};
thread_local SpanBound span_bound;

void close_fd(int fd) {
  if (fd >= 0) close(fd);  // never retried: Linux releases the number even on EINTR
}

}  // namespace

uint32_t ufr_call_since() {
  const uint32_t now = tick_now();
  const uint32_t span = held_wait_span(PeerWait::kHelper);
  if (span == 0) return now;
  if (span_bound.span != span) span_bound = {span, now};
  return span_bound.since;
}

bool ufr_past_bound(uint32_t since) {
  return int32_t(tick_now() - since) >= int32_t(kUfrCallSeconds);  // a clock stepped back loses none
}

int ufr_waits_within_bound() { return waits_within.load(); }

void init_ufr_pipe() {
  if (devnull_fd < 0) devnull_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void ufr_pipe_start(UFR_BLK* blk) {
  const int fl = fcntl(blk->send, F_GETFL);
  if (fl >= 0) fcntl(blk->send, F_SETFL, fl | O_NONBLOCK);
}

ssize_t ufr_do(int io, int fd, void* buf, ssize_t len) {
  if (len < 0) er_panic("ufr_do\n");
  // The helper is a peer other interpreters of its user share: never waited for under a lock.
  check_no_peer_wait(PeerWait::kHelper, io ? "a file helper's pipe write" : "a file helper's pipe read", __FILE__,
                     __LINE__);
  auto* p = static_cast<char*>(buf);
  ssize_t done = 0;
  while (done < len) {
    const ssize_t r = io ? write(fd, p + done, size_t(len - done)) : read(fd, p + done, size_t(len - done));
    if (r > 0) {
      done += r;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      sleep_sec(2);
      continue;
    }
    return -1;  // end of file or another error
  }
  return done;
}

void fail_blk(UFR_BLK* blk) {
  if (blk->send < 0) return;
  for (UFR_REQ* r = blk->req_queue; r; r = r->next)
    if (!r->ok && !r->filling) {
      r->ret = ufr_err(UFR_LOST);
      r->ok = 1;
      wakeup_task(r);
    }
  if (devnull_fd >= 0 && dup3(devnull_fd, blk->send, O_CLOEXEC) == blk->send)
    blk->dead_send = blk->send;
  else
    close_fd(blk->send);
  if (blk->read_op)
    blk->dead_recv = blk->recv;
  else
    close_fd(blk->recv);
  close_fd(blk->ctl);  // the helper ends on it too; a save's slot holds a copy of its own
  blk->ctl = -1;
  blk->send = blk->recv = blk->uid = -1;
}

void lose_blk(UFR_BLK* blk) {
  if (blk->send >= 0 && blk->pid > 0) kill(blk->pid, SIGKILL);
  fail_blk(blk);
}

namespace {

constexpr ssize_t kOverdue = -2;  // a transfer given up: a call the helper owes passed its bound

// Lock held. Whether a request the helper owes has passed its bound: one queued and not yet
// answered, or one waiting for its turn to be written.
bool owes_late(const UFR_BLK* blk) {
  for (const UFR_REQ* r = blk->req_queue; r; r = r->next)
    if (!r->ok && ufr_past_bound(r->since)) return true;
  for (const UFR_REQ* r = blk->turn_queue; r; r = r->next)
    if (ufr_past_bound(r->since)) return true;
  return false;
}

// Whether a call the helper owes has passed its bound; while it greets (greeting: when the
// read began), one of the calls its start serves.
bool overdue(UFR_BLK* blk, const uint32_t* greeting) {
  LOCK_SCOPE(ufr_lock);
  const bool late = greeting ? ufr_past_bound(start_since(uint32_t(blk->uid), *greeting)) : owes_late(blk);
  if (!late) ++waits_within;
  return late;
}

// No lock held. Moves len bytes on one of the helper's pipes (io 0: a read of the reply
// pipe; 1: a write of the non-blocking request pipe), waiting a second at a time and checking
// the bounds after every wait: len, -1 when the pipe failed or ended, or kOverdue.
ssize_t helper_io(UFR_BLK* blk, int io, int fd, void* buf, ssize_t len, const uint32_t* greeting = nullptr) {
  // The helper is a peer other interpreters of its user share: never waited for under a lock.
  check_no_peer_wait(PeerWait::kHelper, io ? "a file helper's pipe write" : "a file helper's pipe read", __FILE__,
                     __LINE__);
  auto* p = static_cast<char*>(buf);
  ssize_t done = 0;
  bool ready = io != 0;  // a write is tried first, a read waits for its bytes
  while (done < len) {
    if (!ready) {
      pollfd pf{fd, short(io ? POLLOUT : POLLIN), 0};
      const int n = poll(&pf, 1, 1000);
      if (n < 0 && errno != EINTR) return -1;
      if (overdue(blk, greeting)) return kOverdue;  // whatever came: a byte extends no bound
      ready = n > 0;
      continue;
    }
    const ssize_t r = io ? write(fd, p + done, size_t(len - done)) : read(fd, p + done, size_t(len - done));
    if (r > 0) {
      done += r;
      ready = io != 0;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      ready = false;
      continue;
    }
    return -1;  // end of file or another error
  }
  return done;
}

}  // namespace

// ---- sending ------------------------------------------------------------------------------

namespace {

// Writes one argument: its head, then the bytes of a type-3 argument. 0, -1 or kOverdue.
ssize_t send_arg(UFR_BLK* blk, int fd, const UFR_ARGS& a) {
  int64_t value = 0;
  switch (a.type) {
    case UFR_INT: value = a.d_int.d; break;
    case UFR_INT64: value = a.d_int64.d; break;
    case UFR_BYTES: value = a.d_char_ptr.len; break;
    case UFR_REPLY_BUF: value = a.d_rep_char_ptr.len; break;
    default: er_panic("_ufr_send");
  }
  char head[kUfrArgHeadMax];
  const int n = ufr_put_arg_head(a.type, value, head);
  const ssize_t r = helper_io(blk, 1, fd, head, n);
  if (r != n) return r < 0 ? r : -1;
  if (a.type != UFR_BYTES || a.d_char_ptr.len == 0) return 0;
  const ssize_t w = helper_io(blk, 1, fd, const_cast<char*>(a.d_char_ptr.d), a.d_char_ptr.len);
  return w == a.d_char_ptr.len ? 0 : w < 0 ? w : -1;
}

// The whole request packed in out (kPacked bytes at most): its size, or 0 when it does not fit
// (its parts then go one by one).
constexpr size_t kPacked = 8192;
size_t pack(const UFR_REQ* req, char* out) {
  size_t n = kUfrRequestHeadBytes;
  ufr_put_request_head(UfrRequestHead{req->seq, req->ufr_code, req->argc}, out);
  for (int i = 0; i < req->argc; ++i) {
    const UFR_ARGS& a = req->argv[i];
    const int64_t value = a.type == UFR_INT ? a.d_int.d : a.type == UFR_INT64 ? a.d_int64.d : a.d_char_ptr.len;
    const size_t bytes = a.type == UFR_BYTES ? size_t(a.d_char_ptr.len) : 0;
    if (ufr_arg_value_bytes(a.type) < 0) er_panic("_ufr_send");
    if (n + kUfrArgHeadMax + bytes > kPacked) return 0;
    n += size_t(ufr_put_arg_head(a.type, value, out + n));
    if (bytes) std::memcpy(out + n, a.d_char_ptr.d, bytes);
    n += bytes;
  }
  return n;
}

void unlink_req(UFR_REQ** queue, UFR_REQ* req) {
  for (UFR_REQ** p = queue; *p; p = &(*p)->next)
    if (*p == req) {
      *p = req->next;
      return;
    }
}

void unqueue(UFR_BLK* blk, UFR_REQ* req) { unlink_req(&blk->req_queue, req); }

}  // namespace

bool _ufr_send(UFR_BLK* blk, UFR_REQ* req, UFR_ERR* res) {
  if (blk->sending && blk->send >= 0) {  // noted meanwhile: the writer's waits keep its bound too
    req->next = blk->turn_queue;
    blk->turn_queue = req;
    while (blk->sending && blk->send >= 0) {
      sleep_task(&blk->sending, ufr_lock);
      lock_task(ufr_lock);
    }
    unlink_req(&blk->turn_queue, req);
  }
  if (blk->send < 0) {
    *res = ufr_err(UFR_NOT_SENT);
    return false;
  }
  if (ufr_past_bound(req->since)) {  // spent before it could go: the helper is asked nothing
    *res = ufr_err(UFR_LOST);
    return false;
  }
  req->seq = blk->seq++;
  if (blk->seq == 0) blk->seq = 1;  // 0 is the greeting's
  req->ok = 0;
  req->filling = 0;
  req->next = blk->req_queue;  // queued first: its reply may come before the lock is back
  blk->req_queue = req;
  blk->sending = 1;
  const int fd = blk->send;
  unlock_task(ufr_lock, "_ufr_send");
  // One write for a request that fits (most do): the helper reads it at once.
  char packed[kPacked];
  const size_t whole = pack(req, packed);
  char* head = packed;
  const size_t first = whole ? whole : kUfrRequestHeadBytes;
  ssize_t sent = helper_io(blk, 1, fd, head, ssize_t(first));
  sent = sent == ssize_t(first) ? 0 : sent < 0 ? sent : -1;
  for (int i = 0; !whole && sent == 0 && i < req->argc; ++i) sent = send_arg(blk, fd, req->argv[i]);
  lock_task(ufr_lock);
  blk->sending = 0;
  wakeup_task(&blk->sending);
  if (sent != 0) {  // a reply (or the helper's failure) that came meanwhile is ufr_recv's
    unqueue(blk, req);
    if (blk->send == fd) sent == kOverdue ? lose_blk(blk) : fail_blk(blk);
    *res = ufr_err(sent == kOverdue ? UFR_LOST : UFR_NOT_SENT);
    return false;
  }
  blk->last_time = get_tqtime();
  return true;
}

// ---- receiving ----------------------------------------------------------------------------

namespace {

UFR_REQ* find_req(UFR_BLK* blk, uint32_t seq) {
  for (UFR_REQ* r = blk->req_queue; r; r = r->next)
    if (r->seq == seq) return r;
  return nullptr;
}

// A read of exactly len bytes: 0, -1 or kOverdue.
int read_exactly(UFR_BLK* blk, int fd, void* buf, ssize_t len) {
  const ssize_t r = helper_io(blk, 0, fd, buf, len);
  return r == len ? 0 : r < 0 ? int(r) : -1;
}

// No lock held. Reads a reply's buffers into req's type-4 arguments: 0, -1 when the pipe
// failed or the helper broke the protocol, or kOverdue.
int read_buffers(UFR_BLK* blk, int fd, uint32_t seq, UFR_REQ* req, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    char w[kUfrBufHeadBytes];
    if (const int r = read_exactly(blk, fd, w, sizeof w)) return r;
    const UfrBufHead b = ufr_get_buf_head(w);
    if (b.index < 0 || b.index >= req->argc) return -1;
    UFR_ARGS& a = req->argv[b.index];
    if (a.type != UFR_REPLY_BUF) {
      ufr_print_hook("ARGC seq=%i,%i %i\n", int(seq), b.index, a.type);
      return -1;
    }
    if (b.len < 0 || b.len > a.d_rep_char_ptr.len) return -1;
    if (const int r = read_exactly(blk, fd, a.d_rep_char_ptr.d, b.len)) return r;
  }
  return 0;
}

// Lock held on entry and exit, released around every pipe read. Reads one reply and hands
// it to its request: 0, -1 when the pipe failed or the helper broke the protocol, or kOverdue.
int _ufr_recv(UFR_BLK* blk, int fd) {
  char head[kUfrReplyHeadBytes];
  unlock_task(ufr_lock, "_ufr_recv");
  const int got = read_exactly(blk, fd, head, sizeof head);
  lock_task(ufr_lock);
  if (got != 0) return got;
  const UfrReplyHead h = ufr_get_reply_head(head);
  UFR_REQ* req = find_req(blk, h.seq);
  if (!req) {
    ufr_print_hook("SEQ %i\n", int(h.seq));
    return -1;
  }
  if (req->ok) return -1;  // failed meanwhile: so is the helper
  const bool bad_fd = h.err.ufr_code == UFR_NEW_FD && (h.err.r.d_int < 0 || h.err.r.d_int >= (1 << kUfrFdBits));
  if (h.count < 0 || h.count > req->argc || bad_fd) return -1;
  req->filling = 1;
  unlock_task(ufr_lock, "_ufr_recv");
  const int read = read_buffers(blk, fd, h.seq, req, h.count);
  lock_task(ufr_lock);
  req->filling = 0;
  req->ret = read == 0 ? h.err : ufr_err(UFR_LOST);
  req->ok = 1;
  wakeup_task(req);
  blk->last_time = get_tqtime();
  return read;
}

}  // namespace

UFR_ERR ufr_recv(UFR_BLK* blk, UFR_REQ* req) {
  lock_task(ufr_lock);
  while (!req->ok) {
    if (blk->read_op) {
      sleep_task(req, ufr_lock);
      lock_task(ufr_lock);
      continue;
    }
    blk->read_op = 1;
    const int fd = blk->recv;
    while (!req->ok) {
      const int got = _ufr_recv(blk, fd);
      if (got == kOverdue) lose_blk(blk);
      if (got < 0) fail_blk(blk);  // nothing more when lost already
    }
    blk->read_op = 0;
    if (blk->dead_recv >= 0) {
      close_fd(blk->dead_recv);
      blk->dead_recv = -1;
    }
  }
  unqueue(blk, req);
  if (blk->req_queue) wakeup_task(blk->req_queue);  // it may become the next reader
  UFR_ERR ret = req->ret;
  if (ret.ufr_code == UFR_NEW_FD) {
    if (blk->send >= 0) {
      ret.r.d_int = (blk->send << kUfrFdBits) | ret.r.d_int;
      ret.ufr_code = UFR_OK;
    } else {
      ret = ufr_err(UFR_LOST);  // the helper, and the descriptor with it, is gone
    }
  }
  if (ret.ufr_code >= 0) blk->transaction += req->transaction;
  if (req->pass) ufr_take_pass(blk, req, ret);
  unlock_task(ufr_lock, "ufr_recv");
  return ret;
}

UFR_ERR read_greeting(UFR_BLK* blk) {
  const uint32_t begun = tick_now();  // not listed yet: the calls its start serves are noted
  char g[kUfrReplyHeadBytes];
  const ssize_t r = helper_io(blk, 0, blk->recv, g, sizeof g, &begun);
  if (r == kOverdue) kill(blk->pid, SIGKILL);  // the caller reaps it
  if (r != ssize_t(sizeof g)) return ufr_err(UFR_LOST);
  const UfrReplyHead h = ufr_get_reply_head(g);
  if (!ufr_is_greeting(h)) return ufr_err(UFR_LOST);
  return h.err;
}

}  // namespace tq
