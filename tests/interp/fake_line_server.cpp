// The fake line server: one pool task polls the listener and every connection.
#include "fake_line_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "interp/call_lock.h"
#include "interp/tick.h"
#include "interp_test_util.h"
#include "lang/init_tqlisp.h"
#include "platform/d_alloc.h"
#include "support/task_runner.h"
#include "support/test_util.h"
#include "support/tick_clock.h"
#include "text/code_method.h"
#include "text/l_string.h"

namespace interptest {

// Shared through shared_ptr by the server object and its serving task, so the task's own copy
// keeps it alive while serve runs; m guards conns and lines, which serve changes and the accessors
// read.
struct FakeLineServer::State {
  std::mutex m;
  Policy policy;
  int busy = 0;
  int listener = tqtest::loopback_listener();
  struct Conn {
    int fd;
    std::string pending;
    int read;  // lines read so far
    int line;  // the last line's number as the client counts it: a form feed's line is 0
  };
  std::vector<Conn> conns;
  std::vector<std::string> lines;
  // The destructor sets stop and waits for serve to set stopped before closing any descriptor, so
  // the loop never polls or reads a closed fd.
  std::atomic<bool> stop{false}, stopped{false};
};

namespace {

// Loops because send may take only part of the text; an error or zero-byte send ends it quietly,
// and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void write_all(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

// The port is read back from the listener's bound address and stays 0 if getsockname fails.
FakeLineServer::FakeLineServer(Policy policy, int busy) : st_(std::make_shared<State>()) {
  st_->policy = std::move(policy);
  st_->busy = busy;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(st_->listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  tqtest::Task([st = st_] { serve(st); });
}

FakeLineServer::~FakeLineServer() {
  st_->stop = true;
  // Bounded wait: serve notices stop within one 20 ms poll timeout.
  EXPECT_TRUE(tqtest::wait_until([this] { return st_->stopped.load(); })) << "the fake server did not stop";
  for (auto& c : st_->conns) ::close(c.fd);
  ::close(st_->listener);
}

// Each line: the first (the opening line end) is answered with the admission; the second
// (the code marker) and blank ones (keep-alives) are counted only.
void FakeLineServer::serve(std::shared_ptr<State> st) {
  const std::string admit = admit_text(tq::std_cm);
  // Sent instead of the admission to each of the first `busy` connections.
  const std::string busy = "\n" + code_marker(tq::std_cm) + "\n<Permission>Busy</Permission>\n";
  while (!st->stop) {
    std::vector<pollfd> p{{st->listener, POLLIN, 0}};
    for (auto& c : st->conns) p.push_back({c.fd, POLLIN, 0});
    // The timeout lets the loop see stop; timeouts and poll errors just start a new round.
    if (poll(p.data(), p.size(), 20) <= 0) continue;
    std::lock_guard<std::mutex> g(st->m);
    // A new connection is appended after p was built, so it is polled from the next round; conns
    // only grows, so p[i] always matches conns[i - 1].
    if (p[0].revents & POLLIN) st->conns.push_back({accept(st->listener, nullptr, nullptr), {}, 0, 0});
    for (size_t i = 1; i < p.size(); ++i) {
      auto& c = st->conns[i - 1];
      char buf[4096];
      // On a hang-up read returns 0 and nothing is appended; the connection stays in the list.
      const ssize_t n = (p[i].revents & (POLLIN | POLLHUP)) ? ::read(c.fd, buf, sizeof buf) : 0;
      if (n > 0) c.pending.append(buf, size_t(n));
      for (size_t at; (at = c.pending.find('\n')) != std::string::npos; c.pending.erase(0, at + 1)) {
        const std::string line = c.pending.substr(0, at);
        // Lines "a", "b" count 1 and 2; a line holding a form feed counts 0, and the next one 1.
        c.line = line.find('\f') == std::string::npos ? c.line + 1 : 0;
        // i is 1-based, so with busy 2 the connections c0 and c1 get Busy and c2 the admission.
        if (++c.read == 1) write_all(c.fd, int(i) <= st->busy ? busy : admit);
        if (c.read <= 2 || line.empty()) continue;
        st->lines.push_back("c" + std::to_string(i - 1) + ": " + line);
        // With no form feed seen, a take arriving as the third line is answered "<Result> 3
        // 1</Result>" under grant_all.
        if (auto v = st->policy(line)) write_all(c.fd, "<Result> " + std::to_string(c.line) + " " + *v + "</Result>\n");
      }
    }
  }
  st->stopped = true;
}

std::vector<std::string> FakeLineServer::lines() {
  std::lock_guard<std::mutex> g(st_->m);
  return st_->lines;
}

int FakeLineServer::connections() {
  std::lock_guard<std::mutex> g(st_->m);
  return int(st_->conns.size());
}

bool FakeLineServer::wait_lines(size_t n) {
  return tqtest::wait_until([&] { return lines().size() >= n; });
}

bool FakeLineServer::send(int c, const std::string& text) {
  std::lock_guard<std::mutex> g(st_->m);
  if (c < 0 || c >= int(st_->conns.size())) return false;
  write_all(st_->conns[size_t(c)].fd, text);
  return true;
}

std::optional<std::string> grant_all(const std::string& line) {
  // rfind at position 0 is a prefix test.
  if (line.rfind("<Lock ", 0) == 0 || line.rfind("<Unlock>", 0) == 0) return std::string("1");
  return std::nullopt;
}

void forget_lock_server() {
  std::vector<unsigned> idle;  // the connections the tick closes, each waited for until gone
  // Waits until no connection is busy, collecting those with no references as the ones the tick
  // closes.
  EXPECT_TRUE(tqtest::wait_until([&idle] {  // once every reply sent is read
    LOCK_SCOPE(tq::call_lock_lock);
    idle.clear();
    for (tq::CALL_LOCK_INTERPRETER* c = tq::li_list; c; c = c->next) {
      if (c->status == tq::CLI_BUSY) return false;
      if (c->ref == 0) idle.push_back(unsigned(c->tqi));
    }
    return true;
  })) << "a lock server's reply never read";
  // One hour on the tick clock is enough for call_lock_tick to close unused connections.
  tqtest::TickClock::move(3600);
  tq::call_lock_tick(nullptr);
  for (const unsigned id : idle) EXPECT_TRUE(wait_gone(id)) << "the lock server's connection " << id;
  LOCK_SCOPE(tq::call_lock_lock);
  // Cleared under call_lock_lock so no take reads a half-cleared address.
  tq::lock_port = 0;
  if (tq::lock_hostname) d_f_ree(tq::lock_hostname);
  tq::lock_hostname = nullptr;
}

void use_lock_server(int port) {
  const auto name = [](const char* n) { return tq::_l_string_1(tq::std_cm, n); };
  if (port) {
    tq::set_env(tq::qvlisp_top_env1, name("LockPort"), tq::get_integer(port, nullptr));
    tq::set_env(tq::qvlisp_top_env1, name("LockHostName"), tq::n_get_string("127.0.0.1"));
  } else {
    tq::del_env(tq::qvlisp_top_env1, name("LockPort"));
    tq::del_env(tq::qvlisp_top_env1, name("LockHostName"));
  }
  // Clears any cached address, so the settings just written or removed take effect.
  forget_lock_server();
}

}  // namespace interptest
