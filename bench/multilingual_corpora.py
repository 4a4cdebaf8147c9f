"""Multilingual key corpora from Debian's packages, for the benchmarks.

    python3 bench/multilingual_corpora.py [--dir DIR] [--no-install]

As a module:

    from multilingual_corpora import corpora
    paths = corpora("/tmp/quorvale-corpora")   # {corpus name: keys file}

Every keys file holds distinct UTF-8 keys, one a line ("\\n" after each),
sorted by their bytes. The corpora:

- "wordlists": every word list that Debian's `w*` word-list packages (those
  providing `wordlist`: wamerican*, wbritish*, wcanadian*, wbulgarian,
  wcatalan, wpolish, wukrainian, ...) install under /usr/share/dict, merged;
  a line that is not valid UTF-8 (some lists are ISO-8859-1) is left out, as
  are empty lines.
- "japanese": the surface forms (first CSV column) of the `unidic-mecab`
  dictionary.
- "chinese": the words and phrases of `rime-essay` (essay.txt, the Rime
  input method's preset vocabulary) and of `rime-data-luna-pinyin`'s
  luna_pinyin.dict.yaml (its table's first column), merged.
- "phrases": Chinese words and phrases of another source: the first column of
  jieba's dict.txt (pip `jieba`, installed into the running interpreter's
  environment) and both columns of OpenCC's STPhrases, TSPhrases,
  STCharacters, TWPhrases and HKVariantsRevPhrases tables (Debian `opencc`
  and `libopencc-data`, exported with `opencc_dict -f ocd2 -t text`), merged.
- "jieba": the first column of jieba's dict.txt alone (pip `jieba`), Chinese
  words and short phrases of one source.
- "paths": every line of /var/lib/dpkg/info/*.list, the file paths of the
  machine's installed Debian packages (so it differs from machine to machine).

The packages are installed with apt-get by name (unless install=False); a
package that cannot be installed is named and its corpus made from what is
there. The files are made once in the cache directory (default
/tmp/quorvale-corpora) and reused; `manifest.json` beside them records, for
each corpus, its sources (each word list's path, package and count of valid
keys) and its count of distinct keys. `manifest(cache_dir)` reads it.
Nothing here is meant to be checked in.
"""
import argparse
import csv
import glob
import json
import os
import subprocess
import sys
import tempfile

DEFAULT_DIR = "/tmp/quorvale-corpora"
CORPORA = ("wordlists", "japanese", "chinese")
# Made only when named: the opens of coded dictionaries measure them too.
MORE = ("phrases", "jieba", "paths")

# Used when apt cannot say which packages provide `wordlist`.
WORDLIST_PACKAGES = (
    "wamerican wamerican-small wamerican-large wamerican-huge wamerican-insane "
    "wbritish wbritish-small wbritish-large wbritish-huge wbritish-insane "
    "wcanadian wcanadian-small wcanadian-large wcanadian-huge wcanadian-insane "
    "wbrazilian wbulgarian wcatalan wdanish wdutch wesperanto wfaroese wfrench "
    "wgalician-minimos wgerman-medical witalian wngerman wnorwegian wogerman wpolish "
    "wportuguese wspanish wswedish wswiss wukrainian"
).split()
JAPANESE_PACKAGES = ["unidic-mecab"]
CHINESE_PACKAGES = ["rime-essay", "rime-data-luna-pinyin"]
OPENCC_PACKAGES = ["opencc", "libopencc-data"]
OPENCC_TABLES = ("STPhrases", "TSPhrases", "STCharacters", "TWPhrases", "HKVariantsRevPhrases")


def _say(*args):
    print(*args, file=sys.stderr, flush=True)


def _installed(pkg):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg], capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip().endswith(" installed")


def _apt_install(pkgs):
    """Installs what is missing of pkgs; returns those still missing."""
    missing = [p for p in pkgs if not _installed(p)]
    if not missing:
        return []
    _say(f"installing with apt-get: {' '.join(missing)}")
    cmd = ["apt-get", "install", "-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=900"]
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    if subprocess.run(cmd + missing, env=env, capture_output=True).returncode != 0:
        # One bad name fails the whole batch: try them one by one.
        for p in missing:
            subprocess.run(cmd + [p], env=env, capture_output=True)
    still = [p for p in missing if not _installed(p)]
    for p in still:
        _say(f"missing: package {p} could not be installed; its keys are left out")
    return still


def wordlist_packages():
    """The `w*` packages that provide `wordlist`, as apt knows them."""
    r = subprocess.run(["apt-cache", "showpkg", "wordlist"], capture_output=True, text=True)
    names, on = set(), False
    for line in r.stdout.splitlines():
        if line.startswith("Reverse Provides"):
            on = True
        elif on and line.strip():
            name = line.split()[0]
            if name.startswith("w"):
                names.add(name)
    return sorted(names) or list(WORDLIST_PACKAGES)


def _package_lists(pkg):
    r = subprocess.run(["dpkg", "-L", pkg], capture_output=True, text=True)
    out = []
    for path in r.stdout.splitlines():
        if (path.startswith("/usr/share/dict/") and os.path.isfile(path) and not os.path.islink(path)
                and not os.path.basename(path).startswith("README")):
            out.append(path)
    return sorted(out)


def _utf8_lines(path):
    """The valid UTF-8, non-empty lines of a file, as bytes without their newline."""
    with open(path, "rb") as f:
        for raw in f:
            line = raw.rstrip(b"\n")
            if not line:
                continue
            try:
                line.decode("utf-8")
            except UnicodeDecodeError:
                continue
            yield line


def _write_sorted(keys, path):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        for k in sorted(keys):
            f.write(k)
            f.write(b"\n")
    os.replace(tmp, path)


def _wordlists(path, install):
    pkgs = wordlist_packages()
    if install:
        _apt_install(pkgs)
    keys, sources = set(), []
    for pkg in pkgs:
        for lst in _package_lists(pkg):
            n = 0
            for line in _utf8_lines(lst):
                keys.add(line)
                n += 1
            sources.append({"list": lst, "package": pkg, "keys": n})
    _write_sorted(keys, path)
    return sources, len(keys)


def _japanese(path, install):
    if install:
        _apt_install(JAPANESE_PACKAGES)
    keys, sources = set(), []
    r = subprocess.run(["dpkg", "-L", "unidic-mecab"], capture_output=True, text=True)
    for lst in sorted(p for p in r.stdout.splitlines() if p.endswith(".csv") and os.path.isfile(p)):
        n = 0
        with open(lst, encoding="utf-8", errors="strict", newline="") as f:
            for row in csv.reader(f):
                if row and row[0]:
                    keys.add(row[0].encode())
                    n += 1
        sources.append({"list": lst, "package": "unidic-mecab", "keys": n})
    _write_sorted(keys, path)
    return sources, len(keys)


def _chinese(path, install):
    if install:
        _apt_install(CHINESE_PACKAGES)
    keys, sources = set(), []
    tables = [("rime-essay", "/usr/share/rime-data/essay.txt", False),
              ("rime-data-luna-pinyin", "/usr/share/rime-data/luna_pinyin.dict.yaml", True)]
    for pkg, lst, yaml_head in tables:
        if not os.path.isfile(lst):
            continue
        n, body = 0, not yaml_head
        for line in _utf8_lines(lst):
            if not body:
                body = line == b"..."  # the end of the table's YAML header
                continue
            if line.startswith(b"#"):
                continue
            word = line.split(b"\t", 1)[0]
            if word:
                keys.add(word)
                n += 1
        sources.append({"list": lst, "package": pkg, "keys": n})
    _write_sorted(keys, path)
    return sources, len(keys)


def _jieba_dict(install):
    """The path of jieba's dict.txt, installing jieba with pip when missing."""
    def found():
        for root in sys.path:
            path = os.path.join(root or ".", "jieba", "dict.txt")
            if os.path.isfile(path):
                return path
        return None
    path = found()
    if path is None and install:
        _say("installing with pip: jieba")
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "jieba"], capture_output=True)
        path = found()
    if path is None:
        _say("missing: jieba could not be installed; its keys are left out")
    return path


def _jieba_words(keys, sources, install):
    jieba = _jieba_dict(install)
    if jieba and os.path.isfile(jieba):
        n = 0
        for line in _utf8_lines(jieba):
            word = line.split(b" ", 1)[0]
            if word:
                keys.add(word)
                n += 1
        sources.append({"list": jieba, "package": "jieba", "keys": n})


def _jieba(path, install):
    keys, sources = set(), []
    _jieba_words(keys, sources, install)
    _write_sorted(keys, path)
    return sources, len(keys)


def _phrases(path, install):
    if install:
        _apt_install(OPENCC_PACKAGES)
    keys, sources = set(), []
    _jieba_words(keys, sources, install)
    with tempfile.TemporaryDirectory() as tmp:
        for table in OPENCC_TABLES:
            ocd2 = f"/usr/share/opencc/{table}.ocd2"
            text = os.path.join(tmp, table + ".txt")
            r = subprocess.run(["opencc_dict", "-i", ocd2, "-o", text, "-f", "ocd2", "-t", "text"], capture_output=True)
            if r.returncode != 0 or not os.path.isfile(text):
                _say(f"missing: {ocd2} could not be exported; its keys are left out")
                continue
            n = 0
            for line in _utf8_lines(text):
                # The key, a tab, then its values separated by spaces.
                for word in line.replace(b"\t", b" ").split(b" "):
                    if word:
                        keys.add(word)
                        n += 1
            sources.append({"list": ocd2, "package": "libopencc-data", "keys": n})
    _write_sorted(keys, path)
    return sources, len(keys)


def _paths(path, install):
    keys, sources = set(), []
    for lst in sorted(glob.glob("/var/lib/dpkg/info/*.list")):
        n = 0
        for line in _utf8_lines(lst):
            keys.add(line)
            n += 1
        sources.append({"list": lst, "package": os.path.basename(lst)[: -len(".list")], "keys": n})
    _write_sorted(keys, path)
    return sources, len(keys)


MAKERS = {"wordlists": _wordlists, "japanese": _japanese, "chinese": _chinese, "phrases": _phrases, "jieba": _jieba,
          "paths": _paths}


def manifest(cache_dir=DEFAULT_DIR):
    """{corpus name: {"path", "keys", "sources": [{"list", "package", "keys"}]}}
    of the corpora made so far in cache_dir."""
    try:
        with open(os.path.join(cache_dir, "manifest.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def corpora(cache_dir=DEFAULT_DIR, names=CORPORA, install=True):
    """{corpus name: path of its sorted, distinct UTF-8 keys file} for the
    named corpora, made in cache_dir when not there yet. A corpus whose
    packages are all missing comes out empty (and is still returned)."""
    os.makedirs(cache_dir, exist_ok=True)
    man = manifest(cache_dir)
    out = {}
    for name in names:
        path = os.path.join(cache_dir, name + ".keys")
        if name not in man or not os.path.isfile(path):
            _say(f"making the {name} corpus in {path}")
            sources, count = MAKERS[name](path, install)
            man[name] = {"path": path, "keys": count, "sources": sources}
            tmp = os.path.join(cache_dir, "manifest.json.tmp")
            with open(tmp, "w") as f:
                json.dump(man, f, indent=1)
            os.replace(tmp, os.path.join(cache_dir, "manifest.json"))
        out[name] = path
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dir", default=DEFAULT_DIR, help="cache directory (default %(default)s)")
    ap.add_argument("--no-install", action="store_true", help="use only the packages already installed")
    args = ap.parse_args()
    paths = corpora(args.dir, names=CORPORA + MORE, install=not args.no_install)
    man = manifest(args.dir)
    for name, path in paths.items():
        m = man[name]
        print(f"{name}: {m['keys']:,} distinct keys in {path}")
        for s in m["sources"]:
            print(f"  {s['list']} ({s['package']}): {s['keys']:,} keys")


if __name__ == "__main__":
    main()
