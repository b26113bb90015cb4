#!/usr/bin/env python3
"""What refused requests cost the README's server.tq (not in the suite).

Runs `tq_script server.tq -` under `ulimit -v 1000000` on a free port (as listener_crowd.py does)
and asks `GET /x HTTP/1.0` (a path nothing serves), one kind per run:
  seq N      N requests one after another; prints the server's growth per request: the debug
             heap's live bytes (the sum of `(MemoryStatistics)`, asked by a text peer) and its
             resident memory. The closed records live 300 s, so all of them are still counted.
  crowd S C  C clients, each asking again as soon as it is answered, for S seconds; prints the
             server's resident memory every 20 s and whether it is alive at the end.

usage: fast_404.py TQ_SCRIPT_BINARY seq [N=30000] | crowd [S=420] [C=20]
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

from listener_crowd import free_port

GET = b"GET /x HTTP/1.0\r\n\r\n"


def ask(port):
    """True when the whole 404 came back (the server closes after it)."""
    try:
        with socket.create_connection(("127.0.0.1", port), 10) as c:
            c.sendall(GET)
            got = b""
            while chunk := c.recv(4096):
                got += chunk
            return got.startswith(b"HTTP/1.1 404")
    except OSError:
        return False


def heap_bytes(port):
    """The debug heap's live bytes, as a text peer's (MemoryStatistics) tells them."""
    with socket.create_connection(("127.0.0.1", port), 10) as c:
        c.sendall(b"\n")
        got = b""
        while b"</Permission>\n" not in got:
            got += c.recv(4096)
        c.sendall(b"(MemoryStatistics)\n")
        got = b""
        while b"</Result>" not in got:
            got += c.recv(65536)
    return sum(int(m) for m in re.findall(rb'\(\S+ "[^"]*" \d+ (\d+)\)', got))


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) * 1024


def seq(port, pid, n):
    for _ in range(200):  # the first requests' one-time costs out of the count
        ask(port)
    h0, r0, t0 = heap_bytes(port), rss(pid), time.monotonic()
    failed = sum(not ask(port) for _ in range(n))
    h1, r1, t = heap_bytes(port), rss(pid), time.monotonic() - t0
    print(f"  {n} sequential 404s in {t:.1f} s ({failed} unanswered): heap {(h1 - h0) / n:.0f} B a request, "
          f"resident {(r1 - r0) / n:.0f} B a request ({(r1 - r0) / 1e6:.1f} MB)", flush=True)
    return failed == 0


def crowd(port, proc, seconds, clients):
    end = time.monotonic() + seconds
    counts = [0] * clients

    def client(i):
        while time.monotonic() < end and ask(port):
            counts[i] += 1

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    t0 = time.monotonic()
    while time.monotonic() < end and proc.poll() is None:
        time.sleep(min(20, max(0, end - time.monotonic())))
        if proc.poll() is None:
            print(f"  {time.monotonic() - t0:5.0f} s: {sum(counts)} answered, resident {rss(proc.pid) / 1e6:.0f} MB",
                  flush=True)
    for t in threads:
        t.join()
    alive = proc.poll() is None
    print(f"  crowd of {clients} for {seconds} s: {sum(counts)} answered; server "
          f"{'alive' if alive else f'ENDED at {time.monotonic() - t0:.0f} s'}", flush=True)
    return alive


def main():
    binary, kind = sys.argv[1], sys.argv[2]
    args = [int(a) for a in sys.argv[3:]]
    port = free_port()
    with tempfile.TemporaryDirectory() as d:
        script = os.path.join(d, "server.tq")
        with open(script, "w") as f:
            f.write(f'(define L (OpenInterpreter "accept" Env0 (Port {port}) (Permission (list "all") '
                    f'(Allow "ip" "127.0.0.1" "255.255.255.255"))))\n(WaitInterpreter L)\n')
        proc = subprocess.Popen(["bash", "-c", f"ulimit -v 1000000 && exec {binary} {script} -"], cwd=d,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), 0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        try:
            if kind == "seq":
                ok = seq(port, proc.pid, *(args or [30000]))
            else:
                ok = crowd(port, proc, *(args + [420, 20][len(args):]))
        finally:
            proc.kill()
            proc.wait()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
