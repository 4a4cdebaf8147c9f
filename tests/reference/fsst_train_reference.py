#!/usr/bin/env python3
"""Independent reference for symbol-table training, written from the
definitions alone (it shares no code with the library):

    python3 tests/reference/fsst_train_reference.py > tests/cpp/fsst_train_vectors.inc

It builds the coding tables (two-byte and one-byte entries, long-symbol
slots), codes every sample with the greedy step, counts single tokens (plus
every byte a multi-byte step covers) and pairs of adjacent tokens, sums gains
per (value, length), sorts by gain descending, big-endian bytes, length, and
selects with the slot flags, for at most four rounds. The corpora come from a
64-bit LCG that the C++ test repeats; the output is each trained table's
record in hex.
"""

M64 = (1 << 64) - 1
ESC = 0x01FF


class Lcg:
    def __init__(self, seed):
        self.x = seed & M64

    def next(self):
        self.x = (self.x * 6364136223846793005 + 1442695040888963407) & M64
        return self.x >> 33


def slot(w):
    return (((w & 0xFFFFFF) * 0x9E3779B97F4A7C15) & M64) >> 54


def coder(symbols):
    two = [ESC] * 65536
    one = [ESC] * 256
    slots = [None] * 1024  # (value, mask, code, length)
    for i, (value, length) in enumerate(symbols):
        e = (length << 8) | i
        if length == 1:
            one[value] = e
            for x in range(256):
                if two[value | (x << 8)] == ESC:
                    two[value | (x << 8)] = e
        elif length == 2:
            two[value & 0xFFFF] = e
        else:
            s = slot(value)
            if slots[s] is None or slots[s][3] < length:
                slots[s] = (value, (1 << (8 * length)) - 1, i, length)
    return two, one, slots


def step(tables, s, p):
    two, one, slots = tables
    r = len(s) - p
    w = int.from_bytes(s[p:p + min(r, 8)], "little")
    sl = slots[slot(w)]
    if sl is not None and sl[3] <= r and (w & sl[1]) == sl[0]:
        return sl[2], sl[3]
    e = one[s[p]] if r == 1 else two[w & 0xFFFF]
    code, length = e & 0xFF, e >> 8
    if code == 255:
        return 255, 1
    return code, length


def train(samples, max_symbols):
    cur = []
    for _ in range(4):
        tables = coder(cur)
        c = len(cur)

        def tok_value(t):
            return cur[t] if t < c else (t - c, 1)

        single = {}
        pairs = {}
        for s in samples:
            p = 0
            prev = None
            while p < len(s):
                code, length = step(tables, s, p)
                tok = c + s[p] if code == 255 else code
                single[tok] = single.get(tok, 0) + 1
                if length > 1:
                    for b in s[p:p + length]:
                        single[c + b] = single.get(c + b, 0) + 1
                if prev is not None:
                    pairs[(prev, tok)] = pairs.get((prev, tok), 0) + 1
                prev = tok
                p += length
        gain = {}
        for t, k in single.items():
            v, ln = tok_value(t)
            gain[(v, ln)] = gain.get((v, ln), 0) + k * ln
        for (a, b), k in pairs.items():
            va, la = tok_value(a)
            vb, lb = tok_value(b)
            if la < 8 and la + lb <= 8:
                key = (va | (vb << (8 * la)), la + lb)
                gain[key] = gain.get(key, 0) + k * (la + lb)
        cands = sorted(gain.items(), key=lambda kv: (-kv[1], kv[0][0].to_bytes(8, "little"), kv[0][1]))
        taken = [False] * 1024
        new = []
        for (v, ln), _ in cands:
            if len(new) >= max_symbols:
                break
            if ln >= 3:
                s = slot(v)
                free = not taken[s]
                taken[s] = True
                if not free:
                    continue
            new.append((v, ln))
        if new == cur:
            return cur
        cur = new
    return cur


def record(table):
    out = bytes([len(table)]) + bytes(ln for _, ln in table)
    for v, ln in table:
        out += v.to_bytes(8, "little")[:ln]
    return out


# The corpora; the C++ test builds the same ones with the same generator.
SYLLABLES = [b"ka", b"to", b"ri", b"men", b"str", b"ation", b"/usr/", b"lib", b"e", b"s", b"\x00", b"ing"]
STARTS = [b"abc", b"xyz", b"qrs"]


def corpus(kind, seed, n):
    g = Lcg(seed)
    out = []
    for _ in range(n):
        if kind == 0:  # words of syllables
            w = b"".join(SYLLABLES[g.next() % len(SYLLABLES)] for _ in range(1 + g.next() % 5))
        elif kind == 1:  # arbitrary bytes, zero bytes included
            w = bytes(g.next() % 256 for _ in range(g.next() % 13))
        elif kind == 2:  # decimal digits
            w = str(g.next() % 10**(1 + g.next() % 9)).encode()
        else:  # few three-byte starts: their long symbols contend for slots
            w = STARTS[g.next() % len(STARTS)] + bytes(97 + g.next() % 8 for _ in range(1 + g.next() % 6))
        out.append(w)
    return out


CASES = [(0, 1, 400, 255), (0, 2, 400, 20), (1, 3, 300, 255), (2, 4, 600, 255), (2, 5, 50, 7), (0, 6, 4000, 255),
         (3, 7, 300, 255), (3, 8, 300, 40)]

if __name__ == "__main__":
    print("// Generated by tests/reference/fsst_train_reference.py: kind, seed, samples, max, record.")
    for kind, seed, n, mx in CASES:
        rec = record(train(corpus(kind, seed, n), mx))
        print(f'{{{kind}, {seed}, {n}, {mx}, "{rec.hex()}"}},')
