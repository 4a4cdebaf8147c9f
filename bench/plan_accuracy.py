"""The planner's estimates against real builds, on word lists in many languages.

    .venv/bin/python bench/plan_accuracy.py [--dir DIR] [--no-install] [--only NAMES]
                                            [--lines N] [--baseline PYTHONPATH]

Corpora: every word list of Debian's `w*` packages merged, the Japanese
unidic-mecab surface forms and the Chinese Rime tables
(bench/multilingual_corpora.py, which installs them and says what it used),
and, as the planner's older corpora, N generated URLs (bench/dict_class_bench.py)
and N two-word phrases of Debian's wamerican-huge and of wukrainian.
For each: `plan(keys)` (every kind, in a fresh process), then every kind
built over the same keys; per kind the estimate, the built size and
estimated / built (goal 0.9 to 1.1), and whether the plan's best under the
command line's default needs (an open vocabulary, so without the two
probabilistic kinds) is the smallest of those blobs, as `--index auto`
would write it. With --baseline, the estimates of another build (its
extension's directory on PYTHONPATH) beside these, planned in the same run.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

OPEN_VOCABULARY = {"PerfectHashIndex", "StringIndex", "DictIndex"}


def read_keys(path):
    with open(path, encoding="utf-8") as f:
        return [line for line in f.read().split("\n") if line]


def url_keys(n):
    import numpy as np
    from dict_class_bench import url_lines
    return sorted(set(url_lines(np.arange(n)).decode().split("\n")) - {""})


def phrase_keys(path, n):
    words = read_keys(path)
    rng = random.Random(11)
    out = set()
    while len(out) < n:
        out.add(rng.choice(words) + " " + rng.choice(words))
    return sorted(out)


def corpora(args):
    from multilingual_corpora import corpora as made, manifest
    paths = made(args.dir, install=not args.no_install)
    man = manifest(args.dir)
    for name, path in paths.items():
        yield name, f"{man[name]['keys']:,} keys from {len(man[name]['sources'])} lists", lambda p=path: read_keys(p)
    yield "urls", f"{args.lines:,} generated URLs", lambda: url_keys(args.lines)
    for lst, pkg in (("american-english-huge", "wamerican-huge"), ("ukrainian", "wukrainian")):
        path = "/usr/share/dict/" + lst
        if not os.path.isfile(path):
            subprocess.run(["apt-get", "install", "-y", "-q", pkg], capture_output=True,
                           env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        if os.path.isfile(path):
            yield f"phrases-{lst}", f"{args.lines:,} two-word phrases of {pkg}", \
                lambda p=path: phrase_keys(p, args.lines)
        else:
            print(f"missing: {pkg} could not be installed; its phrases are skipped")


def estimates_in_fresh_process(keys_path, pythonpath=None):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    r = subprocess.run([sys.executable, __file__, "--estimates", keys_path], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit(f"planning failed: {r.stderr.strip()}")
    return json.loads(r.stdout)


def plan_estimates(keys_path):
    """Worker: the plan of a keys file, as {kind[@block]: bytes} and the seconds it took."""
    import quorvale._core as core
    keys = read_keys(keys_path)
    t = time.perf_counter()
    r = core.plan(keys)
    seconds = time.perf_counter() - t
    out = {label(e["kind"], e["block"]): e["bytes"] for e in r["estimates"]}
    print(json.dumps({"estimates": out, "seconds": seconds, "module": core.__file__}))


def label(kind, block):
    return kind if block is None else f"{kind}@{block}"


def built_sizes(keys):
    import quorvale._core as core
    sizes = {
        "CompactHashIndex": len(core.CompactHashIndex(keys).to_bytes()),
        "ClosedHashIndex": len(core.ClosedHashIndex(keys).to_bytes()),
        "PerfectHashIndex": len(core.PerfectHashIndex(keys).to_bytes()),
        "StringIndex": len(core.StringIndex(keys).to_bytes()),
    }
    for block in (32, 256, 1024):
        sizes[label("DictIndex", block)] = len(core.DictIndex(keys, block=block).to_bytes())
    return sizes


def auto_pick(sizes):
    """The smallest open-vocabulary candidate: what `--index auto` writes when it is right."""
    return min((v, k) for k, v in sizes.items() if k.split("@")[0] in OPEN_VOCABULARY)[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dir", default="/tmp/quorvale-corpora", help="corpus cache (bench/multilingual_corpora.py)")
    ap.add_argument("--no-install", action="store_true")
    ap.add_argument("--only", default="", help="comma-separated corpus names")
    ap.add_argument("--lines", type=int, default=1000000, help="keys of the generated corpora")
    ap.add_argument("--baseline", help="PYTHONPATH holding another build's quorvale package")
    ap.add_argument("--estimates", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.estimates:
        plan_estimates(args.estimates)
        return
    only = set(filter(None, args.only.split(",")))
    worst, misses = 0.0, []
    for name, what, load in corpora(args):
        if only and name not in only:
            continue
        keys = load()
        tmp = os.path.join(args.dir, f"plan_accuracy_{name}.keys")
        with open(tmp, "w", encoding="utf-8") as f:
            f.write("".join(k + "\n" for k in keys))
        try:
            ours = estimates_in_fresh_process(tmp)
            base = estimates_in_fresh_process(tmp, args.baseline) if args.baseline else None
        finally:
            os.remove(tmp)
        sizes = built_sizes(keys)
        print(f"\n{name}: {what}, {len(keys):,} distinct; planned in {ours['seconds']:.2f} s"
              + (f" (baseline {base['seconds']:.2f} s)" if base else "") + f"; load {os.getloadavg()[0]:.1f}")
        print(f"  {'kind':24s} {'built':>12s} {'estimated':>12s} {'est/built':>9s}"
              + (f" {'baseline':>12s} {'base/built':>10s}" if base else ""))
        for k, b in sizes.items():
            e = ours["estimates"][k]
            worst = max(worst, abs(e / b - 1))
            line = f"  {k:24s} {b:12,d} {e:12,d} {e / b:9.3f}"
            if base:
                line += f" {base['estimates'][k]:12,d} {base['estimates'][k] / b:10.3f}"
            print(line)
        smallest = auto_pick(sizes)
        for who, est in (("ours", ours), ("baseline", base)):
            if est is None:
                continue
            picked = auto_pick({k: v for k, v in est["estimates"].items()})
            ok = picked == smallest
            if not ok and who == "ours":
                misses.append(name)
            print(f"  auto ({who}) picks {picked}: {'the smallest' if ok else f'{sizes[picked] / sizes[smallest]:.3f}x the smallest, {smallest}'}")
    print(f"\nworst |estimated / built - 1|: {100 * worst:.1f}% (goal at most 10%); auto missed the smallest on: "
          + (", ".join(misses) or "none"))


if __name__ == "__main__":
    main()
