#!/usr/bin/env python3
"""Prints one case of a bench's records (see bench/lib.sh) as a table: per tool
the median time with min-max (and p90), its output size and how many runs
succeeded; then the ratios ours / peer. A ratio is printed only when neither
side failed or timed out in any run: a figure against a tool that did not do
its work would mean nothing."""
import argparse
import math
import statistics
import sys


def p90(values):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.9 * len(ordered)) - 1)]


def load(path, size, case):
    tools = {}
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 8 or fields[0] != size or fields[1] != case:
                continue
            _, _, tool, run, status, ms, size_bytes, note = fields[:8]
            tools.setdefault(tool, []).append(
                {"run": run, "status": status, "ms": float(ms), "bytes": int(size_bytes), "note": note})
    return tools


def failures(runs):
    return [r for r in runs if r["status"] != "ok"]


def describe_failures(tool, runs):
    bad = failures(runs)
    first = bad[0]
    return (f"{tool} failed {len(bad)} of {len(runs)} runs "
            f"(run {first['run']}: {first['status']}, {first['note'] or 'no message'})")


def figure(runs, metric):
    ok = [r for r in runs if r["status"] == "ok"]
    if metric == "bytes":
        return statistics.median(r["bytes"] for r in ok)
    times = [r["ms"] for r in ok]
    return p90(times) if metric == "p90" else statistics.median(times)


def print_ratios(tools, name_ours, ratios):
    ours = tools.get(name_ours)
    for wanted in ratios:
        parts = wanted.split(":")
        peer, metric = parts[0], parts[1]
        target = float(parts[2]) if len(parts) > 2 else None
        label = {"time": "time", "p90": "p90 time", "bytes": "size"}[metric]
        name = f"  {label} {name_ours} / {peer}"
        peer_runs = tools.get(peer)
        if not peer_runs:
            print(f"{name}: no ratio, {peer} did not run")
        elif not ours:
            print(f"{name}: no ratio, {name_ours} did not run")
        elif failures(peer_runs):
            print(f"{name}: no ratio, {describe_failures(peer, peer_runs)}")
        elif failures(ours):
            print(f"{name}: no ratio, {describe_failures(name_ours, ours)}")
        else:
            value = figure(ours, metric) / figure(peer_runs, metric)
            verdict = ""
            if target is not None:
                verdict = f"   (target <= {target:g}: {'met' if value <= target else 'missed'})"
            print(f"{name} = {value:.3f}{verdict}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", required=True)
    ap.add_argument("--size", required=True)
    ap.add_argument("--case", required=True)
    ap.add_argument("--title", required=True)
    ap.add_argument("--ours", action="append",
                    help="the tool whose ratios are printed (default: ours); may be given more than once")
    ap.add_argument("--unit", default="ms")
    ap.add_argument("--no-bytes", action="store_true", help="the tools write no file worth sizing")
    ap.add_argument("--ratio", action="append", default=[],
                    help="PEER:METRIC[:TARGET], METRIC one of time, p90, bytes")
    ap.add_argument("--load", help="load average before and after, as text")
    args = ap.parse_args()

    tools = load(args.records, args.size, args.case)
    print(f"[{args.size}] {args.case}: {args.title}")
    if not tools:
        print("  no runs recorded")
        return 0
    runs = max(len(v) for v in tools.values())
    print(f"  {runs} runs per tool, interleaved; {args.unit}: median, min-max, p90")
    header = f"  {'tool':<16}{'median':>9}{'min-max':>19}{'p90':>9}"
    print(header + ("" if args.no_bytes else f"{'bytes':>11}") + f"{'ok':>7}")
    for tool, rs in tools.items():
        ok = [r["ms"] for r in rs if r["status"] == "ok"]
        line = f"  {tool:<16}"
        if ok:
            line += f"{statistics.median(ok):9.1f}{f'{min(ok):.1f}-{max(ok):.1f}':>19}{p90(ok):9.1f}"
            if not args.no_bytes:
                line += f"{figure(rs, 'bytes'):11.0f}"
        else:
            line += f"{'-':>9}{'-':>19}{'-':>9}" + ("" if args.no_bytes else f"{'-':>11}")
        line += f"{f'{len(ok)}/{len(rs)}':>7}"
        print(line)
        if failures(rs):
            print(f"    {describe_failures(tool, rs)}")

    for name_ours in args.ours or ["ours"]:
        print_ratios(tools, name_ours, args.ratio)
    if args.load:
        print(f"  load average 1/5/15 min, before / after: {args.load}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
