#!/usr/bin/env bash
# The congestion-controller table: a time-limited HTTP/1.1 download under
# reno, cubic and bbr and an HTTP/3 download under cubic and bbr2 (server
# and client both choosing it with -cc), through the link emulator on two
# paths (20 Mbit/s with 20 ms and a 250 ms queue; 100 Mbit/s with 40 ms and
# a 40 ms queue), with the latency probed beside each. It runs the table of
# the truth test of controllers and prints a Markdown table: Mbit/s, and
# the median round trip under load (idle in brackets) in ms.
#
#   sudo bash bench/congestion.sh      (ROUNDS=3: the median of three runs)
#
# Needs root (network namespaces, TUN devices) and a build with tests
# (build/tests/truth/truth_congestion_test, build/tests/support/linkemu).
source "$(dirname "${BASH_SOURCE[0]}")/truth_rows.sh"
truth_rows congestion --gtest_also_run_disabled_tests --gtest_filter='*Table'
python3 - "$out" <<'PY'
import sys, statistics, collections
rows = collections.defaultdict(list)
paths, controllers = [], []
for line in open(sys.argv[1]):
    _, path, cc, mbit, loaded, idle = line.rstrip("\n").split("|")
    if path not in paths: paths.append(path)
    if cc not in controllers: controllers.append(cc)
    rows[(path, cc)].append((float(mbit), float(loaded), float(idle)))
def cell(path, cc):
    r = rows[(path, cc)]
    if not r: return "-"
    m, l, i = (statistics.median(x[k] for x in r) for k in range(3))
    return "%.1f Mbit/s, %.0f ms (%.0f)" % (m, l, i)
print("| Controller | " + " | ".join(paths) + " |")
print("|---|" + "---|" * len(paths))
for cc in controllers:
    print("| %s | %s |" % (cc, " | ".join(cell(p, cc) for p in paths)))
PY
