// The exchange with one root file helper over its two pipes: a request is written whole
// under the helper lock (so requests never interleave) and joins its helper's queue; then
// its thread waits. At most one waiting thread of a helper reads the reply pipe at a time,
// with the lock released around each read, and hands each reply to the request with that
// sequence number, so replies may come in any order. A helper that breaks the protocol or
// whose pipe fails is failed: every request it still owes is answered UFR_LOST.
//
// A call to a helper is bounded as a whole: kUfrCallSeconds of the tick clock from its
// start (ufr_call_since) for its turn to write, its request and its whole reply, whatever the
// helper sends meanwhile (no answer to another request, no byte of its own, no room made on a
// full pipe extends it). Calls a thread makes while it holds a lock others wait for (one a
// helper's wait may be held under, platform/rules.h) share one bound, from the first of them
// until the thread holds none of those locks: a store close that needs N answers holds the
// store's lock for the bound at most, not N times it. A helper that owes a call past its bound
// is lost: its process is ended (SIGKILL) and it is failed, so its user's next request starts a
// fresh one. The pipes are watched with a poll of a second, the request end written without
// blocking, and every poll checks the bound of each call the helper owes (those waiting for
// their turn to write too), so no call, whatever lock it holds, waits on a helper past its
// bound. A new helper owes its greeting within the bound of the calls its start serves. A
// call whose bound is spent before its request could go (its own work, or another helper,
// took it) fails as lost and asks nothing of the helper. A clock stepped back loses none.
#pragma once
#include <sys/types.h>

#include "platform/ufr/helper.h"
#include "platform/ufr/ufr.h"

namespace tq {


// Opens the source of the placeholders that keep a failed helper's send number taken.
// Called once by init_u_fileroot.
void init_ufr_pipe();
// The start of the bound of a call the calling thread begins now: now, or while the thread
// holds a lock a helper's wait may be held under, when its first call since it took the
// first of them began.
uint32_t ufr_call_since();
// Whether a call whose bound began at since has passed it (compared signed).
bool ufr_past_bound(uint32_t since);
// Test seam: the waits on a helper's pipe (a second each at most, all helpers) that ended with
// every call the helper owes within its bound, counted under ufr_lock as the clock is read: a
// test that moves the clock under ufr_lock and then sees the count grow knows that a call saw
// the moved clock and still waits.
int ufr_waits_within_bound();
// Makes a new helper's request end non-blocking, before the first request (lock not needed:
// the record is not listed yet, or only the caller knows it).
void ufr_pipe_start(UFR_BLK* blk);

// The pipe transfer: repeats read (io 0) or write (io 1) until len bytes moved; EINTR
// retries, EAGAIN waits 2 seconds. The count, or -1 when not all bytes moved (end of file
// or another error). A negative len ends the process ("ufr_do\n").
ssize_t ufr_do(int io, int fd, void* buf, ssize_t len);

// Lock held on entry and exit; released while the request is written (one writer at a time,
// `sending`), so a helper that stops reading holds up only the requests to it, for their
// bound at most. Gives req the helper's next sequence number, queues it and writes it whole.
// False, req not queued, with *res = {UFR_NOT_SENT} when the write failed (the helper is
// then failed) or the helper failed meanwhile, {UFR_LOST} when the write could not go on
// within a bound (the helper is then lost) or req's bound was spent before it could go (the
// helper asked nothing).
// An argument of unknown type ends the process ("_ufr_send").
bool _ufr_send(UFR_BLK* blk, UFR_REQ* req, UFR_ERR* res);
// Waits for the reply of a request that _ufr_send queued (lock taken inside, free on
// entry and return), reading replies for the helper's other requests meanwhile when no
// other thread does. A reply UFR_NEW_FD becomes UFR_OK with the virtual descriptor; a
// successful reply adds the request's transaction to the helper's open count.
UFR_ERR ufr_recv(UFR_BLK* blk, UFR_REQ* req);
// Lock held. Fails the helper: every queued request not being filled gets UFR_LOST and is
// woken; both pipe ends go (the send number kept by a placeholder until retirement, the
// reply end left to a reading thread until it leaves); send, recv and uid become -1.
void fail_blk(UFR_BLK* blk);
// Lock held. Ends a working helper's process (SIGKILL: it is our child, reaped at
// retirement), then fails it.
void lose_blk(UFR_BLK* blk);
// Reads the greeting of a new helper, not yet listed (no lock held): its result, {UFR_LOST}
// when no greeting came (the helper ended or wrote something else) or none came within the
// bound of the calls its start serves (start_since; none noted: from now) (the helper then
// ended by SIGKILL; the caller reaps it).
UFR_ERR read_greeting(UFR_BLK* blk);

}  // namespace tq
