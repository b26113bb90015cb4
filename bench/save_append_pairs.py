#!/usr/bin/env python3
"""Small appends of two builds side by side: 20,000 "Save" appends of a 40-character line, run
as the benchmark (bench_save_append) and as a script (tq_script), in interleaved pairs so that
the machine's drift falls on both builds alike. Prints each pair's ratio (second build over
first, CPU time of the process) and the median and the count of pairs where the second was
slower, for the benchmark and for the script; then, with --syscalls, the system calls each build's
process (all its threads, not a file helper's) makes per append, counted by strace.

usage: save_append_pairs.py FIRST_BUILD SECOND_BUILD [--pairs N] [--as-nobody] [--depth N]
                            [--helper] [--syscalls]
  a build is a folder holding bin/bench_save_append and bin/tq_script;
  --as-nobody runs both as user 65534 (setpriv) in a folder of that user's;
  --depth N puts the folder N steps below "/" (made there, root's; the default: the temporary
    folder's place);
  --helper runs as root, appending in a folder owned by user 65534: through that user's helper.
"""
import argparse
import collections
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import tempfile

SAVES = 20000


def script_text(path):
    return ('(Define s "' + 's' * 40 + '")\n(define i 0)\n'
            f'(while (Lt i {SAVES}) ([Save oflag="creat:append"] "{path}" s) (set i (+ i 1)))\n')


def as_user(cmd, nobody):
    return ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] + cmd if nobody else cmd


def child_cpu(cmd, cwd, env):
    """CPU seconds (user + system) the command's processes took."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def bench_cpu(build, folder, nobody):
    out = subprocess.run(as_user([os.path.join(build, 'bin', 'bench_save_append'), '--benchmark_format=json',
                                  '--benchmark_repetitions=1'], nobody),
                         cwd=folder, env=dict(os.environ, TMPDIR=folder), check=True, capture_output=True, text=True)
    runs = [b for b in json.loads(out.stdout)['benchmarks'] if b.get('run_type') == 'iteration']
    return runs[0]['cpu_time']  # ms, of the process


def script_cpu(build, folder, nobody):
    target = os.path.join(folder, 'appended.txt')
    if os.path.exists(target):
        os.remove(target)
    script = os.path.join(folder, 'appends.tq')
    with open(script, 'w') as f:
        f.write(script_text(target))
    return child_cpu(as_user([os.path.join(build, 'bin', 'tq_script'), script, '/dev/null'], nobody), folder, os.environ)


def syscalls_per_append(build, folder, nobody, saves=400):
    """System calls per append of the script's process, its helpers' left out: the difference
    between a run of `saves` appends and one of none, over `saves`."""
    target = os.path.join(folder, 'counted.txt')
    script = os.path.join(folder, 'counted.tq')
    totals = []
    for n in (saves, 0):
        if os.path.exists(target):
            os.remove(target)
        with open(script, 'w') as f:
            f.write(script_text(target).replace(str(SAVES), str(n)))
        trace = os.path.join(folder, 'trace')
        subprocess.run(as_user(['strace', '-f', '-o', trace, os.path.join(build, 'bin', 'tq_script'), script, '/dev/null'],
                               nobody), cwd=folder, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lines = open(trace).read().splitlines()
        os.remove(trace)
        helpers = {l.split()[0] for l in lines if 'execve' in l and 'tqufr' in l}
        grown = True
        while grown:  # a helper's threads
            grown = False
            for l in lines:
                m = re.search(r'= (\d+)\s*$', l)
                if l.split()[0] in helpers and 'clone' in l and m and m.group(1) not in helpers:
                    helpers.add(m.group(1))
                    grown = True
        totals.append(sum(1 for l in lines if l.split()[0] not in helpers and re.match(r'\d+\s+\w+\(', l)))
    return (totals[0] - totals[1]) / saves


def report(name, pairs):
    ratios = [b / a for a, b in pairs]
    print(f'{name}: median ratio {statistics.median(ratios):.3f} over {len(ratios)} pairs, '
          f'second slower in {sum(r > 1 for r in ratios)}; '
          f'first {statistics.median(a for a, _ in pairs):.3f}, second {statistics.median(b for _, b in pairs):.3f}')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('first')
    ap.add_argument('second')
    ap.add_argument('--pairs', type=int, default=20)
    ap.add_argument('--as-nobody', action='store_true')
    ap.add_argument('--depth', type=int, default=0)
    ap.add_argument('--helper', action='store_true')
    ap.add_argument('--syscalls', action='store_true')
    a = ap.parse_args()
    top = tempfile.mkdtemp(prefix='save_append_pairs.', dir='/' if a.depth else None)
    folder = top
    for i in range(1, a.depth):
        folder = os.path.join(folder, 'd%d' % i)
        os.mkdir(folder, 0o755)
    try:
        if a.as_nobody or a.helper:
            os.chown(folder, 65534, 65534)
        benches, scripts = [], []
        for i in range(a.pairs):
            order = (a.first, a.second) if i % 2 == 0 else (a.second, a.first)
            b = {build: bench_cpu(build, folder, a.as_nobody) for build in order}
            s = {build: script_cpu(build, folder, a.as_nobody) for build in order}
            benches.append((b[a.first], b[a.second]))
            scripts.append((s[a.first], s[a.second]))
        report('bench (ms)', benches)
        report('script (s)', scripts)
        if a.syscalls:
            print('system calls per append: first %.2f, second %.2f' %
                  tuple(syscalls_per_append(b, folder, a.as_nobody) for b in (a.first, a.second)))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == '__main__':
    main()
