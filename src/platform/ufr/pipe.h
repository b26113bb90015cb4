// The exchange with one root file helper over its two pipes: a request is written whole
// under the helper lock (so requests never interleave) and joins its helper's queue; then
// its thread waits. At most one waiting thread of a helper reads the reply pipe at a time,
// with the lock released around each read, and hands each reply to the request with that
// sequence number, so replies may come in any order. A helper that breaks the protocol or
// whose pipe fails is failed: every request it still owes is answered UFR_LOST.
//
// A helper that owes an answer and says nothing for kUfrSilenceSeconds of the tick clock
// (no reply, and no byte of a request taken off a full pipe) is lost: its process is ended
// (SIGKILL) and it is failed, so its user's next request starts a fresh one. The pipes are
// watched with a poll of a second, the request end written without blocking, so no call,
// whatever lock it holds, waits on a helper that has said nothing for longer than the bound.
// A new helper owes its greeting within the same bound. A helper that answers within it
// lives, however long its queue: the bound is on silence, not on a call's whole wait.
#pragma once
#include <sys/types.h>

#include "platform/ufr/helper.h"
#include "platform/ufr/ufr.h"

namespace tq {


// Opens the source of the placeholders that keep a failed helper's send number taken.
// Called once by init_u_fileroot.
void init_ufr_pipe();
// Makes a new helper's request end non-blocking, before the first request (lock not needed:
// the record is not listed yet, or only the caller knows it).
void ufr_pipe_start(UFR_BLK* blk);

// The pipe transfer: repeats read (io 0) or write (io 1) until len bytes moved; EINTR
// retries, EAGAIN waits 2 seconds. The count, or -1 when not all bytes moved (end of file
// or another error). A negative len ends the process ("ufr_do\n").
ssize_t ufr_do(int io, int fd, void* buf, ssize_t len);

// Lock held on entry and exit; released while the request is written (one writer at a time,
// `sending`), so a helper that stops reading holds up only the requests to it, for the
// bound at most. Gives req the helper's next sequence number, queues it and writes it whole.
// False, req not queued, with *res = {UFR_NOT_SENT} when the write failed (the helper is
// then failed) or the helper failed meanwhile, {UFR_LOST} when the write could not go on
// within the bound (the helper is then lost).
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
// silence bound (the helper then ended by SIGKILL; the caller reaps it).
UFR_ERR read_greeting(UFR_BLK* blk);

}  // namespace tq
