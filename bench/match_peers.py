"""`occurrences` of StringIndex and DoubleArrayIndex against pyahocorasick's
`list(A.iter(text))` on the same keys and texts, CPU time in fresh processes.

    .venv/bin/python bench/match_peers.py [--runs R] [--only NAME ...] [--dir DIR] [--base PYTHON]

Texts (the keys with the same ids on every side: their rank in byte order):
- "paths": every line of /var/lib/dpkg/info/*.list (the files of every
  installed package) over the maintainer scripts, conffiles and triggers
  lists beside them, concatenated: few positions start a key;
- "chinese" and "japanese": the corpora of bench/multilingual_corpora.py
  (installed from Debian's packages when missing) over the Chinese and
  Japanese man pages under /usr/share/man, concatenated: dense in keys;
- "english": every word of /usr/share/dict/american-english-huge over
  200,000 random words of it, joined by spaces;
- "line": 40,000 random words of american-english-huge over one line of 12
  words, half of them keys: a short text, where a call's own setup counts.

Each run starts one process per side, in an order that alternates from run
to run; a process builds its index, matches once untimed, then times enough
calls for about 0.3 s and prints the CPU and wall time a call. The table
shows medians over the runs, the ratio ours/peer of the CPU medians, and
checks that every side found the same (start, end, id) list (the peer's
sorted by start and end, ours as returned). --base PYTHON runs our two kinds
under another build's interpreter too, in the same rounds, and prints this
build against it. Installs pyahocorasick from PyPI
into this interpreter when missing (says so and stops if it cannot).
"""
import argparse
import glob
import gzip
import hashlib
import os
import random
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SIDES = ("StringIndex", "DoubleArrayIndex", "pyahocorasick")
NAMES = ("paths", "chinese", "japanese", "english", "line")
TARGET = 0.8  # on the sparse text

CHILD = r"""
import hashlib, sys, time
side, keys_path, text_path = sys.argv[1:4]
side = side.split("@")[0]  # "kind@base": the same kind under the other build
with open(keys_path, encoding="utf-8") as f:
    keys = f.read().split("\n")[:-1]
with open(text_path, encoding="utf-8") as f:
    text = f.read()
if side == "pyahocorasick":
    import ahocorasick
    a = ahocorasick.Automaton()
    for i, k in enumerate(keys):
        a.add_word(k, (i, len(k)))
    a.make_automaton()
    call = lambda: list(a.iter(text))
    shape = lambda found: sorted((e - n + 1, e + 1, i) for e, (i, n) in found)
else:
    import quorvale._core as q
    index = getattr(q, side)(keys)
    call = lambda: index.occurrences(text)
    shape = lambda found: found
del keys
found = shape(call())
digest = hashlib.sha256(repr(found).encode()).hexdigest()[:16]
count = len(found)
del found
t = time.perf_counter()
call()
once = max(time.perf_counter() - t, 1e-6)
reps = max(3, int(0.3 / once))
c0, w0 = time.process_time(), time.perf_counter()
for _ in range(reps):
    call()
c1, w1 = time.process_time(), time.perf_counter()
print((c1 - c0) / reps, (w1 - w0) / reps, count, digest)
"""


def say(*a):
    print(*a, flush=True)


def ensure_peer():
    try:
        import ahocorasick  # noqa: F401
        return
    except ImportError:
        pass
    say("installing pyahocorasick from PyPI ...")
    r = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "pyahocorasick"], capture_output=True, text=True)
    try:
        import ahocorasick  # noqa: F401,F811
    except ImportError:
        sys.exit(f"pyahocorasick: not available ({(r.stderr.strip().splitlines() or ['pip failed'])[-1]})")


def write_keys(keys, path):
    keys = sorted(set(keys), key=lambda k: k.encode())
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(k + "\n" for k in keys))
    return len(keys)


def read_lines(path):
    with open(path, "rb") as f:
        return [line.decode("utf-8", "replace") for line in f.read().split(b"\n") if line]


def man_text(lang):
    parts = []
    for p in sorted(glob.glob(f"/usr/share/man/{lang}/man*/*")):
        opener = gzip.open if p.endswith(".gz") else open
        try:
            with opener(p, "rb") as f:
                parts.append(f.read().decode("utf-8", "replace"))
        except (OSError, EOFError):
            pass
    return "".join(parts)


def prepare(name, cache):
    """(keys file, text file) of a corpus, made once in cache."""
    keys_path, text_path = os.path.join(cache, name + ".keys"), os.path.join(cache, name + ".text")
    if os.path.isfile(keys_path) and os.path.isfile(text_path):
        return keys_path, text_path
    if name == "paths":
        keys = [k for p in sorted(glob.glob("/var/lib/dpkg/info/*.list")) for k in read_lines(p)]
        files = sorted(p for ext in ("postinst", "preinst", "postrm", "prerm", "conffiles", "triggers")
                       for p in glob.glob(f"/var/lib/dpkg/info/*.{ext}"))
        text = "".join(open(p, "rb").read().decode("utf-8", "replace") for p in files)
    elif name in ("chinese", "japanese"):
        sys.path.insert(0, HERE)
        from multilingual_corpora import corpora

        keys = read_lines(corpora(os.path.join(cache, "corpora"), names=(name,))[name])
        text = man_text({"chinese": "zh_CN", "japanese": "ja"}[name])
    else:
        words = "/usr/share/dict/american-english-huge"
        if not os.path.exists(words):
            say("installing wamerican-huge with apt-get ...")
            subprocess.run(["bash", "-c", '. "$0" && apt_peers wamerican-huge', os.path.join(HERE, "apt_peers.sh")])
        keys = read_lines(words)
        if name == "line":
            rng = random.Random(64)
            all_words, keys = keys, rng.sample(keys, 40_000)
            text = " ".join(rng.choice(keys) if i % 2 else rng.choice(all_words) for i in range(12))
        else:
            text = " ".join(random.Random(7).choices(keys, k=200_000))
    # A lone surrogate cannot be written (nor matched by us): leave it out.
    keys = [k for k in keys if k.encode("utf-8", "replace").decode() == k]
    n = write_keys(keys, keys_path)
    with open(text_path, "w", encoding="utf-8") as f:
        f.write(text.encode("utf-8", "replace").decode())
    say(f"{name}: {n:,} keys, text of {len(text):,} characters")
    return keys_path, text_path


def child(side, keys_path, text_path, base=None):
    python = base if side.endswith("@base") else sys.executable
    r = subprocess.run([python, "-c", CHILD, side, keys_path, text_path], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{side}: {r.stderr.strip()}")
    cpu, wall, count, digest = r.stdout.split()
    return float(cpu), float(wall), int(count), digest


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", nargs="+", choices=NAMES, default=list(NAMES))
    ap.add_argument("--dir", default="/tmp/quorvale-match", help="where the keys and texts are kept")
    ap.add_argument("--base", help="the interpreter of another build, whose two kinds run in the same rounds")
    args = ap.parse_args()
    sides = SIDES + (("StringIndex@base", "DoubleArrayIndex@base") if args.base else ())
    ensure_peer()
    os.makedirs(args.dir, exist_ok=True)
    for name in args.only:
        keys_path, text_path = prepare(name, args.dir)
        with open(text_path, encoding="utf-8") as f:
            chars = len(f.read())
        cpu = {s: [] for s in sides}
        wall = {s: [] for s in sides}
        seen = {}
        for r in range(args.runs):
            order = sides if r % 2 == 0 else sides[::-1]
            for side in order:
                c, w, count, digest = child(side, keys_path, text_path, args.base)
                cpu[side].append(c)
                wall[side].append(w)
                seen[side] = (count, digest)
        same = len(set(seen.values())) == 1
        say(f"\n== {name}: {chars:,} characters, {seen[SIDES[-1]][0]:,} matches, "
            f"answers {'the same' if same else 'DIFFER: ' + repr(seen)}")
        peer_cpu = statistics.median(cpu["pyahocorasick"])
        for side in sides:
            c, w = statistics.median(cpu[side]), statistics.median(wall[side])
            line = f"  {side:<17} cpu {c * 1e3:8.3f} ms ({c / chars * 1e9:5.2f} ns a char)  wall {w * 1e3:8.3f} ms"
            if side != "pyahocorasick":
                r = c / peer_cpu
                line += f"  cpu ratio {r:.3f}x"
                if name == "paths":
                    line += f" (target <= {TARGET}x: {'met' if r <= TARGET else 'NOT met'})"
                if args.base and not side.endswith("@base"):
                    line += f"  this/base {c / statistics.median(cpu[side + '@base']):.3f}x"
            say(line)
        if not same:
            sys.exit(1)


if __name__ == "__main__":
    main()
