"""A batch lookup of the hash kinds runs a stretch of work at a time, a step a
key and one more each 16 of its bytes, the stretches cut as the keys are
taken in: whatever the mix of short and long keys and wherever they fall
against a stretch's end, the batch answers as the keys one by one."""
import random
import struct

import pytest

from quorvale._core import ClosedHashIndex, CompactHashIndex, DictIndex, HashedDictIndex, PerfectHashIndex

pytestmark = pytest.mark.interpreter

STRIDE = 1 << 14  # a stretch of short keys


def make(cls, keys):
    if cls is HashedDictIndex:
        return HashedDictIndex.from_dict(DictIndex(keys), 16)
    return cls(keys)


def mixed_batch():
    rng = random.Random(7)
    short = ["s%d" % i for i in range(3000)]
    long = ["long key number %d " % i + "y" * rng.randrange(0, 300) for i in range(3000)]
    batch = [rng.choice(short) for _ in range(3 * STRIDE)]
    # Long keys alone, in runs, and at and about the ends of stretches that
    # short keys alone would make.
    for at in (0, 1, 100, STRIDE - 2, STRIDE - 1, STRIDE, STRIDE + 1, 2 * STRIDE - 40, len(batch) - 1):
        batch[at] = rng.choice(long)
    batch[5000:5600] = [rng.choice(long) for _ in range(600)]
    batch[len(batch) // 2:len(batch) // 2 + 50] = ["z" * 100_000] * 50
    return short + long, batch


@pytest.mark.parametrize("cls", (ClosedHashIndex, CompactHashIndex, PerfectHashIndex, HashedDictIndex),
                         ids=lambda c: c.__name__)
def test_stretches_answer_as_single_lookups(cls):
    members, batch = mixed_batch()
    idx = make(cls, members)
    width = 8 if cls is HashedDictIndex else 4
    want = [idx.id(k) for k in batch]
    assert idx.ids_of(batch) == want
    got = struct.unpack(f"={len(batch)}{'Q' if width == 8 else 'I'}", idx.ids_of_bytes(batch))
    missing = (1 << 8 * width) - 1
    assert list(got) == [missing if w is None else w for w in want]
