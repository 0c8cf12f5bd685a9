#!/usr/bin/env bash
# The real-paths table: every protocol's time-limited download and upload
# through the link emulator on three paths (100 Mbit/s with 40 ms, 50 Mbit/s
# with 100 ms and 0.5 % loss, 20 Mbit/s with 20 ms and a 250 ms queue), with
# the round trip the transport saw while it ran. It runs the truth test of
# those paths (each figure is checked there against what arrived) and
# prints its rows as a Markdown table: Mbit/s down / up, and the smoothed
# round trip down / up in ms.
#
#   sudo bash bench/paths.sh          (ROUNDS=3: the median of three runs)
#
# Needs root (network namespaces, TUN devices), iperf3 and a build with
# tests (build/tests/truth/truth_paths_test, build/tests/support/linkemu).
source "$(dirname "${BASH_SOURCE[0]}")/truth_rows.sh"
truth_rows paths --gtest_filter='Links/*'
python3 - "$out" <<'PY'
import sys, statistics, collections
rows = collections.defaultdict(list)
paths, protocols = [], []
for line in open(sys.argv[1]):
    _, path, proto, way, mbit, rtt = line.rstrip("\n").split("|")
    if path not in paths: paths.append(path)
    if proto not in protocols: protocols.append(proto)
    rows[(path, proto, way)].append((float(mbit), float(rtt) if rtt else None))
def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None
def cell(path, proto, i):
    d, u = (med([r[i] for r in rows[(path, proto, w)]]) for w in ("get", "put"))
    fmt = (lambda x: "-" if x is None else ("%.1f" % x if i == 0 else "%.0f" % x))
    return fmt(d) + " / " + fmt(u)
print("| Protocol | " + " | ".join(paths) + " |")
print("|---|" + "---|" * len(paths))
for proto in protocols:
    print("| %s | %s |" % (proto, " | ".join(cell(p, proto, 0) + " Mbit/s, " + cell(p, proto, 1) + " ms" for p in paths)))
PY
