#!/usr/bin/env python3
"""Where a process's memory goes, by kind of mapping, read from /proc alone.

    smaps_breakdown.py sample --records FILE --size WxH --state STATE --sample N
                              [--what-if NAME=KEPT/GONE]... TOOL:ROLE:PID...
    smaps_breakdown.py report --records FILE --size WxH [--state STATE]...

`sample` reads /proc/PID/smaps of each process and sums its mappings by
category (heap, anonymous memory by kind, each big library group, fonts,
other file-backed data): PSS, USS (private pages, clean and dirty) and written
memory (private dirty pages). It also reads which physical page each virtual
page uses (/proc/PID/pagemap) and how many mappings the page has
(/proc/kpagecount; page frames are shown to root only), for two figures
smaps cannot give:
  - session PSS: PSS with the page's sharers counted among this desktop's
    processes only (those with this session's XDG_RUNTIME_DIR). Kernel PSS
    also splits a library's pages with every other program on the machine
    that maps it, so on a shared machine it falls when someone else runs
    the same libraries; session PSS does not.
  - what-ifs: NAME=ROLE,ROLE/ROLE,ROLE gives the PSS (kernel and session)
    the first processes would have if the second ones ended, everything else
    staying as it is: ending a process makes the pages it shared weigh more
    in the ones left, so its own PSS is not what ending it saves.

A record is one tab-separated line:
  size state sample tool role category pss uss written session_pss   (KiB)
Category "=total" holds a process's sums; role "what-if:NAME" the what-ifs
(pss and session_pss after, uss after, written 0).
"""
import argparse
import os
import re
import statistics
import struct
import sys
from collections import Counter, defaultdict

PAGE = os.sysconf("SC_PAGE_SIZE")
KIB = PAGE // 1024
PFN_MASK = (1 << 55) - 1
PRESENT = 1 << 63
CHUNK = 1 << 16  # pages of pagemap read at once
GIB = 1 << 30

# File-backed mappings by path, first match wins.
LIBRARY_GROUPS = [
    ("Mesa/GL/LLVM", r"/libLLVM|/dri/|/libgallium|/libGL|/libEGL|/libGLX|/libglapi|/libgbm|/libdrm|/libepoxy"
                     r"|/libz3\.|/libxshmfence|/libxcb-(dri|present|sync|glx|randr)|/libvulkan|/libsensors"
                     r"|/libedit\.|/libelf[-.]"),
    ("WebKit/JavaScriptCore", r"/libwebkit2gtk|/libjavascriptcoregtk|/webkit2gtk-4\.1/|/libvorel-page-extension"),
    ("speech (flite)", r"/libflite"),
    ("media codecs, GStreamer", r"/libgst|/libaom|/librav1e|/libdav1d|/libvpx|/libx26|/libwebp|/libavif|/libjxl"
                                r"|/libopenjp|/liborc|/libwoff|/libhyphy|/libhyphen|/libmanette|/libjpeg|/libpng"
                                r"|/libtiff|/libgav1|/libSvt|/libyuv|/libwebrtc|/libopus|/libvorbis|/libogg"
                                r"|/libsharpyuv|/libhwy|/libbrotli|/liblcms"),
    ("Qt", r"/libQt|/qt5/plugins/|/libdouble-conversion|/libpcre2-16|/libmd4c"),
    ("GTK/GDK/cairo/pango", r"/libgtk-3|/libgdk-3|/libgdk_pixbuf|/libcairo|/libpango|/libharfbuzz|/libfreetype"
                            r"|/libfontconfig|/libpixman|/libatk|/libatspi|/libX|/libxcb|/libxkbcommon"
                            r"|/libgtk-layer-shell|/libwayland-|/libgraphite2|/libfribidi|/libthai|/libdatrie"
                            r"|/librsvg|/gdk-pixbuf-2\.0/|/gtk-3\.0/|/libepoxy|/libcolord|/libcups|/libxml2"),
    ("ICU", r"/libicu"),
    ("GLib/GIO/D-Bus", r"/libglib-|/libgio-|/libgobject-|/libgmodule-|/libgthread|/libdbus|/gio/modules/"
                       r"|/libsecret|/libgcr|/libportal"),
    ("TLS, HTTP, SQLite", r"/libcurl|/libssl|/libcrypto|/libgnutls|/libnettle|/libhogweed|/libgcrypt|/libsoup"
                          r"|/libsqlite|/libpsl|/libnghttp|/libkrb5|/libk5crypto|/libgssapi|/libp11-kit|/libtasn1"
                          r"|/libidn2|/librtmp|/libssh|/libldap|/liblber|/libsasl"),
    ("C/C++ runtime", r"/libc\.so|/libm\.so|/libstdc\+\+|/libgcc_s|/ld-linux|/libpthread|/libdl\.so"),
]
FONTS = re.compile(r"^/usr/share/fonts/|\.(ttf|ttc|otf|pcf|pfb)(\.gz)?$|/fontconfig/.*cache", re.IGNORECASE)
SHARED_MEMORY = re.compile(r"^/memfd:|^/dev/shm/|^/SYSV|\(deleted\)$")
LIBRARY = re.compile(r"\.so(\.[0-9.]+)?$")
CATEGORIES = (["heap (brk)", "malloc arenas (threads)", "JS heaps, JIT (gigacage, bmalloc reservations)",
               "thread stacks", "other anonymous", "shared memory (memfd, shm)", "program binary"]
              + [g for g, _ in LIBRARY_GROUPS] + ["other libraries", "fonts", "other file-backed data"])


def parse_smaps(pid):
    """Mappings of PID: dicts with start, end, perm, path and the smaps figures (KiB)."""
    maps = []
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if line[0] in "0123456789abcdef" and "-" in line.split(" ", 1)[0]:
                fields = line.split(None, 5)
                start, end = (int(x, 16) for x in fields[0].split("-"))
                maps.append({"start": start, "end": end, "perm": fields[1],
                             "path": fields[5].strip() if len(fields) > 5 else "", "f": {}})
            else:
                key, _, value = line.partition(":")
                value = value.split()
                if maps and value and value[0].isdigit():
                    maps[-1]["f"][key] = int(value[0])
    return maps


def categorize(maps, exe):
    """Sets m["cat"] on each mapping. Anonymous memory is told apart by shape:
    glibc's thread arenas are 64 MiB reservations aligned on 64 MiB; a thread
    stack is a read-write block right above a one-page guard; JavaScriptCore
    and bmalloc reserve ranges of a GiB and more (its JIT code is the
    executable one); the rest is malloc's large blocks and other mmaps."""
    group_size = {}
    run = []
    for m in maps + [None]:
        if m is not None and not m["path"] and run and run[-1]["end"] == m["start"]:
            run.append(m)
            continue
        if run:
            size = run[-1]["end"] - run[0]["start"]
            for r in run:
                group_size[id(r)] = size
        run = [m] if m is not None and not m["path"] else []
    previous = None
    for m in maps:
        path = m["path"]
        if path == "[heap]":
            m["cat"] = "heap (brk)"
        elif path.startswith("[stack") :
            m["cat"] = "thread stacks"
        elif path.startswith("[") and not path.startswith("[anon"):
            m["cat"] = "other file-backed data"  # vdso, vvar
        elif not path or path.startswith("[anon"):
            size = m["end"] - m["start"]
            arena = (m["start"] % (64 << 20) == 0 and m["perm"].startswith("rw")
                     and size <= (64 << 20))
            guard_below = (previous is not None and previous["end"] == m["start"]
                           and not previous["path"] and previous["perm"].startswith("---")
                           and previous["end"] - previous["start"] <= 64 * 1024)
            if "x" in m["perm"]:
                m["cat"] = "JS heaps, JIT (gigacage, bmalloc reservations)"
            elif guard_below and (1 << 20) <= size <= (16 << 20) and size % (1 << 20) in (0, 4096):
                m["cat"] = "thread stacks"
            elif arena:
                m["cat"] = "malloc arenas (threads)"
            elif group_size.get(id(m), 0) >= GIB:
                m["cat"] = "JS heaps, JIT (gigacage, bmalloc reservations)"
            else:
                m["cat"] = "other anonymous"
        elif SHARED_MEMORY.search(path):
            m["cat"] = "shared memory (memfd, shm)"
        elif path == exe:
            m["cat"] = "program binary"
        elif FONTS.search(path):
            m["cat"] = "fonts"
        else:
            for group, pattern in LIBRARY_GROUPS:
                if re.search(pattern, path):
                    m["cat"] = group
                    break
            else:
                m["cat"] = "other libraries" if LIBRARY.search(path) or "/lib" in path else "other file-backed data"
        previous = m


def frames(pid, maps):
    """Per mapping (same order), a Counter physical frame -> times mapped."""
    out = []
    with open(f"/proc/{pid}/pagemap", "rb") as pm:
        for m in maps:
            seen = Counter()
            out.append(seen)
            if m["perm"].startswith("---") or m["f"].get("Rss", 0) == 0 or m["path"] == "[vsyscall]":
                continue
            page, last = m["start"] // PAGE, m["end"] // PAGE
            while page < last:
                n = min(CHUNK, last - page)
                pm.seek(page * 8)
                data = pm.read(n * 8)
                page += n
                if not data or not data.strip(b"\0"):
                    continue
                for (entry,) in struct.iter_unpack("Q", data):
                    if entry & PRESENT and entry & PFN_MASK:
                        seen[entry & PFN_MASK] += 1
    return out


def all_frames(pid):
    """Every frame PID maps, for the session's other processes (no categories)."""
    try:
        maps = parse_smaps(pid)
        total = Counter()
        for c in frames(pid, maps):
            total.update(c)
        return total
    except OSError:
        return Counter()


def session_pids():
    """Processes of this desktop session: they carry its XDG_RUNTIME_DIR."""
    mark = ("XDG_RUNTIME_DIR=" + os.environ.get("XDG_RUNTIME_DIR", "")).encode()
    pids = []
    if mark.endswith(b"="):
        return pids
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


def mapcounts(pfns):
    counts = {}
    with open("/proc/kpagecount", "rb") as kc:
        for pfn in sorted(pfns):
            kc.seek(pfn * 8)
            data = kc.read(8)
            counts[pfn] = struct.unpack("Q", data)[0] if len(data) == 8 else 0
    return counts


def sample(args):
    procs = []  # (tool, role, pid, maps, frames per mapping)
    for given in args.procs:
        tool, role, pid = given.split(":")
        pid = int(pid)
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
            maps = parse_smaps(pid)
        except OSError as e:
            print(f"smaps_breakdown: {tool}:{role} (pid {pid}) cannot be read: {e}", file=sys.stderr)
            continue
        categorize(maps, exe)
        procs.append((tool, role, pid, maps, frames(pid, maps)))
    mine = {p[2] for p in procs}
    # How many times each frame is mapped in this session (the measured
    # processes and every other process of the desktop).
    in_session = Counter()
    for tool, role, pid, maps, per_map in procs:
        for c in per_map:
            in_session.update(c)
    for pid in session_pids():
        if pid not in mine and pid != os.getpid():
            in_session.update(all_frames(pid))
    pfns = set(in_session)
    counts = mapcounts(pfns)
    if counts and not any(counts.values()):
        sys.exit("smaps_breakdown: /proc/kpagecount reads zero everywhere (page frames are shown to root only)")

    out = open(args.records, "a")

    def record(tool, role, cat, pss, uss, written, spss):
        print("\t".join([args.size, args.state, str(args.sample), tool, role, cat]
                        + [f"{v:.0f}" for v in (pss, uss, written, spss)]), file=out)

    by_role = {}
    for tool, role, pid, maps, per_map in procs:
        sums = defaultdict(lambda: [0, 0, 0, 0.0])
        whole = Counter()
        for m, c in zip(maps, per_map):
            s = sums[m["cat"]]
            s[0] += m["f"].get("Pss", 0)
            s[1] += m["f"].get("Private_Clean", 0) + m["f"].get("Private_Dirty", 0)
            s[2] += m["f"].get("Private_Dirty", 0)
            s[3] += sum(times / in_session[pfn] for pfn, times in c.items()) * KIB
            whole.update(c)
        # The kernel's own PSS, as a check of the page counts every figure here rests on.
        computed = sum(times / counts[pfn] for pfn, times in whole.items() if counts.get(pfn, 0) > 0) * KIB
        kernel = sum(s[0] for s in sums.values())
        if abs(computed - kernel) > max(1024, kernel * 0.03):
            print(f"smaps_breakdown: {tool}:{role}: PSS from the page counts {computed:.0f} KiB, "
                  f"the kernel's {kernel} KiB: the figures below are not to be trusted", file=sys.stderr)
        for cat in CATEGORIES:
            if cat in sums:
                record(tool, role, cat, *sums[cat])
        record(tool, role, "=total", *(sum(s[i] for s in sums.values()) for i in range(4)))
        by_role[role] = whole

    for given in args.what_if:
        name, _, sets = given.partition("=")
        kept, _, gone = sets.partition("/")
        kept = [r for r in kept.split(",") if r in by_role]
        gone_frames = Counter()
        for r in gone.split(","):
            gone_frames.update(by_role.get(r, Counter()))
        pss = spss = uss = 0.0
        for r in kept:
            for pfn, times in by_role[r].items():
                mc = counts.get(pfn, 0)
                if mc <= 0:
                    continue
                after = max(mc - gone_frames.get(pfn, 0), times)
                pss += times / after
                uss += after == times
                spss += times / max(in_session[pfn] - gone_frames.get(pfn, 0), times)
        tool = next(p[0] for p in procs if p[1] == kept[0]) if kept else "-"
        record(tool, "what-if:" + name, "=total", pss * KIB, uss * KIB, 0, spss * KIB)
    out.close()


def report(args):
    rows = [l.rstrip("\n").split("\t") for l in open(args.records) if l.strip()]
    rows = [r for r in rows if r[0] == args.size]
    states = args.state or list(dict.fromkeys(r[1] for r in rows))
    # value[state][tool][role][cat] = list of (pss, uss, written, spss) over samples, MiB
    value = defaultdict(lambda: defaultdict(lambda: defaultdict(lambda: defaultdict(list))))
    for size, state, s, tool, role, cat, *v in rows:
        value[state][tool][role][cat].append([int(x) / 1024 for x in v])

    def med(samples, k):
        return statistics.median(x[k] for x in samples) if samples else 0.0

    def line(label, samples, indent=4):
        return (f"{'':<{indent}}{label:<{48 - indent}}" + "".join(f"{med(samples, k):8.1f}" for k in (0, 3, 1, 2)))

    head = f"    {'':<44}{'PSS':>8}{'sessPSS':>8}{'USS':>8}{'written':>8}"
    for state in states:
        tools = value[state]
        n = len({r[2] for r in rows if r[1] == state})
        print(f"[{args.size}] {state}: memory by process and kind of mapping (MiB, median of {n} samples)")
        print(head)
        for tool in tools:
            roles = [r for r in tools[tool] if not r.startswith("what-if:")]
            # A tool's processes together, by category.
            together = defaultdict(list)
            for cat in CATEGORIES + ["=total"]:
                per_sample = defaultdict(lambda: [0.0, 0.0, 0.0, 0.0])
                for role in roles:
                    for i, v in enumerate(tools[tool][role].get(cat, [])):
                        per_sample[i] = [a + b for a, b in zip(per_sample[i], v)]
                if per_sample:
                    together[cat] = list(per_sample.values())
            print(f"  {tool}: all its processes ({', '.join(roles)})")
            for cat in CATEGORIES:
                if cat in together and med(together[cat], 0) >= 0.05:
                    print(line(cat, together[cat]))
            print(line("total", together["=total"]))
            if len(roles) > 1:
                for role in roles:
                    print(f"  {tool}: {role}")
                    cats = tools[tool][role]
                    for cat in CATEGORIES:
                        if cat in cats and med(cats[cat], 0) >= 0.5:
                            print(line(cat, cats[cat]))
                    print(line("total", cats["=total"]))
        what_ifs = [(tool, role) for tool in tools for role in tools[tool] if role.startswith("what-if:")]
        if what_ifs:
            print(f"  what-ifs: PSS of the processes kept if others ended ({'USS after':>8} instead of USS)")
            for tool, role in what_ifs:
                print(line(role[len("what-if:"):], tools[tool][role]["=total"]))
        if "flameshot" in tools:
            def totals(tool):
                out = [0.0] * 4
                for role in tools[tool]:
                    if not role.startswith("what-if:"):
                        out = [a + med(tools[tool][role]["=total"], k) for k, a in zip((0, 3, 1, 2), out)]
                return out
            peer = totals("flameshot")
            for tool in tools:
                if tool == "flameshot" or not any(p > 0 for p in peer):
                    continue
                mine = totals(tool)
                ratios = "  ".join(f"{label} {o / p:.2f}x" for label, o, p in
                                   zip(("PSS", "session PSS", "USS", "written"), mine, peer) if p > 0)
                print(f"  {tool} / flameshot: {ratios}")
            for tool, role in what_ifs:
                w = tools[tool][role]["=total"]
                print(f"  {role[len('what-if:'):]} / flameshot: PSS {med(w, 0) / peer[0]:.2f}x"
                      f"  session PSS {med(w, 3) / peer[1]:.2f}x")
        print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    s = sub.add_parser("sample")
    s.add_argument("--records", required=True)
    s.add_argument("--size", required=True)
    s.add_argument("--state", required=True)
    s.add_argument("--sample", required=True, type=int)
    s.add_argument("--what-if", action="append", default=[])
    s.add_argument("procs", nargs="+", metavar="TOOL:ROLE:PID")
    r = sub.add_parser("report")
    r.add_argument("--records", required=True)
    r.add_argument("--size", required=True)
    r.add_argument("--state", action="append")
    args = ap.parse_args()
    sample(args) if args.command == "sample" else report(args)


if __name__ == "__main__":
    main()
