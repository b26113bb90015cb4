// Helpers of the interpreter tests, and the test program's start-up: the whole runtime, the
// test thread bound to a self-kind interpreter, and a main interpreter that lives as long as
// the program (a descriptor-kind interpreter on a socket pair), so that no test closes the main
// interpreter and with it every other. With TQ_GC_STRESS set, a collection runs at every
// primitive return on every thread.
#include "interp_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "entry/runtime_start.h"
#include "interp/setup_kinds.h"
#include "lang/eval.h"
#include "lang/gc.h"
#include "lang/init_tqlisp.h"
#include "lang/parse.h"
#include "lang/print.h"
#include "platform/sleep.h"
#include "stream/string_stream.h"
#include "support/runtime_env.h"
#include "support/test_util.h"
#include "text/l_string.h"

namespace interptest {

using namespace std::chrono;

// Closing sets fd_ to -1, so a later close() or the destructor after an explicit close does
// nothing.
Sock::~Sock() { close(); }

void Sock::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A failed socket() gives -1, and connect_to then fails at once because it checks fd_ >= 0.
int Sock::unconnected() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool Sock::connect_to(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd_ >= 0 && tqtest::connect_within(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The temporary Sock owns the descriptor until the connect succeeds; on failure its destructor
// closes it. On success fd_ is set to -1 first, so the destructor leaves it open and the caller
// owns it.
int Sock::connect_loopback(int port) {
  Sock s(unconnected());
  if (!s.connect_to(port)) return -1;
  const int fd = s.fd_;
  s.fd_ = -1;
  return fd;
}

// Loops over partial sends until every byte is out. MSG_NOSIGNAL makes a gone peer an error
// return, not a SIGPIPE; any error or zero-byte send gives false.
bool Sock::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Three outcomes: -1 when the bound passed with nothing read (or there is no descriptor), 0 at end
// of stream or on another read error, otherwise the byte count appended to out.
int Sock::read_some(std::string* out, milliseconds bound) {
  if (fd_ < 0) return -1;
  char buf[4096];
  const ssize_t n = tqtest::read_within(fd_, buf, sizeof buf, bound);
  if (n < 0 && errno == ETIMEDOUT) return -1;
  if (n <= 0) return 0;  // the end, or a reset
  out->append(buf, size_t(n));
  return int(n);
}

// Returns the text up to and including the first end and keeps the rest in pending_ for the next
// call. For example, pending "a\nb" with end "\n" returns "a\n" and keeps "b". At the deadline,
// end of stream or a timeout, it returns whatever is pending, without end, and empties the buffer.
std::string Sock::read_until(const std::string& end, milliseconds bound) {
  const auto deadline = steady_clock::now() + bound;
  for (;;) {
    if (size_t at = pending_.find(end); at != std::string::npos) {
      std::string r = pending_.substr(0, at + end.size());
      pending_.erase(0, at + end.size());
      return r;
    }
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0 || read_some(&pending_, left) <= 0) {
      std::string r;
      r.swap(pending_);
      return r;
    }
  }
}

// Buffered bytes count as ready. An end of stream (0) also returns true; only a timeout gives
// false.
bool Sock::read_some_within(milliseconds bound) { return !pending_.empty() || read_some(&pending_, bound) >= 0; }

std::string Sock::read_line(milliseconds bound) { return read_until("\n", bound); }

// Read data is thrown away until the peer's end (0), which gives true. A timeout, or the deadline
// passing between reads, gives false.
bool Sock::closed_by_peer(milliseconds bound) {
  const auto deadline = steady_clock::now() + bound;
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    std::string skip;
    const int r = read_some(&skip, left);
    if (r == 0) return true;
    if (r < 0) return false;
  }
}

std::string code_marker(tq::CODE_METHOD* cm) {
  char b[32];
  std::snprintf(b, sizeof b, "&cx%x;", unsigned(cm->lccode));
  return b;
}

std::string admit_text(tq::CODE_METHOD* cm) { return "\n" + code_marker(cm) + "\n<Permission>Allow</Permission>\n"; }

// Port 0 lets the system pick a free port, which is read back from the record. A set-up failure
// leaves id 0, and the destructor then skips the close.
Listener::Listener(bool admit, tq::TQISP_ENV* env) {
  tq::TQ_INTERPRETER* t = new_tq_interpreter();
  t->a_type = tq::TQI_ACCEPT;
  t->env = env ? env : tq::qvlisp_top_env1;
  t->port = 0;  // any free port
  if (admit) {
    tq::PERMISSION_LIST* pl = tq::new_permission_list(t, nullptr);
    tq::insert_access_list(&pl->ap, 0, 0, nullptr, 0, 0, 1);
  }
  const int r = tq::setup_i(t);
  EXPECT_GT(r, 0) << "listener set-up";
  id = r > 0 ? unsigned(r) : 0;
  port = id ? info(id).port : 0;
}

Listener::~Listener() {
  if (!id) return;
  EXPECT_TRUE(close_gone(id)) << "the listener did not close";
}

Admitted::Admitted(const Listener& l) : c(Sock::connect_loopback(l.port)) {
  EXPECT_TRUE(c.send("\n"));
  EXPECT_EQ(c.read_until("</Permission>\n"), admit_text(tq::std_cm));
  for (unsigned id = tq::get_next_iid(0); id; id = tq::get_next_iid(int(id)))
    if (tq::TQ_INTERPRETER t = info(id); t.a_type == tq::TQI_CONNECT && t.connect_ip == 0x7f000001 && id > conn)
      conn = id;
}

// Both fields come from a copy of the record, so they may change right after the check.
bool idle(unsigned conn) {
  const tq::TQ_INTERPRETER t = info(conn);
  return t.silent_cnt == 0 && t.out_lock == 0;
}

// Unlike info(), this reads the live record, so the lookup and the read happen under TqiLock.
bool relay_awaits_delayed(unsigned conn) {
  tq::TqiLock l;
  tq::TQ_INTERPRETER* t = tq::_search_tqi_id(conn);
  return t && tq::sleepers_on(&t->delay_que_cnt) > 0;
}

// Ids are walked from get_next_iid(0) until it returns 0. The first connect-kind interpreter with
// that port wins; 0 means none.
unsigned connection_to(int port) {
  for (unsigned i = tq::get_next_iid(0); i; i = tq::get_next_iid(int(i)))
    if (info(i).a_type == tq::TQI_CONNECT && info(i).port == port) return i;
  return 0;
}

// setup_i's result is returned as is: the new id, or a non-positive failure.
int connect_client(int port) {
  tq::TQ_INTERPRETER* t = new_tq_interpreter();
  t->a_type = tq::TQI_CONNECT;
  t->env = tq::qvlisp_top_env1;
  t->ip = int(INADDR_LOOPBACK);
  t->port = port;
  return tq::setup_i(t);
}

FakeServer::FakeServer() {
  fd = tqtest::loopback_listener();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // The listener's port is read back with getsockname. If the listener failed or getsockname
  // fails, port keeps its default.
  if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
}

FakeServer::~FakeServer() {
  if (fd >= 0) ::close(fd);
}

int FakeServer::accept_one(milliseconds bound) { return tqtest::accept_within(fd, bound); }

namespace {
std::atomic<tq::STREAM*> counted;
std::atomic<int> closes_counted;
// Only closes of the stream set by the latest ClosesQueued are counted, since the hook and its
// target are global.
void count_close(tq::STREAM* s) {
  if (s == counted) ++closes_counted;
}
}  // namespace

// Installing resets the count; the destructor removes the hook, so only one ClosesQueued may live
// at a time.
ClosesQueued::ClosesQueued(tq::STREAM* s) {
  counted = s;
  closes_counted = 0;
  tq::close_queue_seen = count_close;
}
ClosesQueued::~ClosesQueued() { tq::close_queue_seen = nullptr; }
int ClosesQueued::count() const { return closes_counted; }

bool wait_gone(unsigned id, milliseconds bound) {
  return tqtest::wait_until([id] { return tq::search_tqi_id(id) == nullptr; }, bound);
}

// The close is only requested; wait_gone then polls until the record can no longer be found.
bool close_gone(unsigned id, milliseconds bound) {
  tq::close_interpreter_nowait(id);
  return wait_gone(id, bound);
}

tq::TQ_INTERPRETER info(unsigned id) {
  tq::TQ_INTERPRETER r{};
  // A failed lookup leaves id 0 in the copy, which callers use as "no such interpreter".
  if (tq::get_tqi_info(&r, id) != 0) r.id = 0;
  return r;
}

std::string eval_text(const std::string& text) {
  tq::GcFrame frame("eval_text");
  tq::STREAM* st = tq::s_open_string_read(text.data(), tq::utf8_cm, int(text.size()), 1);
  tq::TQ_SEXP* v = nullptr;
  // Every form in text is evaluated in order, but only the last value is printed. An empty text
  // prints nullptr.
  for (tq::TQ_SEXP* p = tq::init_parse(st, tq::_l_string_1(tq::utf8_cm, "test"), nullptr);
       tq::get_type(p) == tq::kTagPair; p = p->pair.cdr)
    v = tq::eval(tq::qvlisp_top_env1, p->pair.car);
  return printed(v);
}

}  // namespace interptest
