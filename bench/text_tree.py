#!/usr/bin/env python3
# Makes a tree of text files as prose or code gives them, for timing zstd:
# word-like tokens of 2 to 11 letters, drawn by a Zipf frequency into a pool
# of 96 MiB, and files of 1 KiB to 14 MiB, each a random slice of the pool,
# 100 to a folder, until the tree holds GIB GiB. The same bytes each time.
#
# usage: bench/text_tree.py FOLDER [GIB]
import os
import random
import sys

if len(sys.argv) not in (2, 3):
    sys.exit("usage: bench/text_tree.py FOLDER [GIB]")
top = sys.argv[1]
want = int(float(sys.argv[2]) * (1 << 30)) if len(sys.argv) == 3 else 1 << 30
random.seed(7)
letters = 'etaoinshrdlcumwfgypbvkjxqz'
vocab = [''.join(random.choices(letters, weights=range(26, 0, -1), k=random.randint(2, 11)))
         for _ in range(40000)]
weights = [1.0 / (i + 1) for i in range(len(vocab))]
pool, size = [], 0
while size < 96 << 20:
    out, line = [], []
    for w in random.choices(vocab, weights=weights, k=200000):
        line.append(w)
        if random.random() < 0.09:
            out.append(' '.join(line) + random.choice(['.', ',', ';', '', ':']))
            line = []
    chunk = '\n'.join(out).encode()
    pool.append(chunk)
    size += len(chunk)
pool = b''.join(pool)
total = n = 0
while total < want:
    folder = os.path.join(top, 'd%03d' % (n // 100))
    os.makedirs(folder, exist_ok=True)
    s = int(random.choice([4 << 10, 64 << 10, 512 << 10, 2 << 20, 8 << 20]) *
            random.uniform(0.3, 1.7))
    at = random.randrange(0, len(pool) - s)
    with open(os.path.join(folder, 'f%05d.txt' % n), 'wb') as f:
        f.write(pool[at:at + s])
    total += s
    n += 1
print('%d files, %d bytes in %s' % (n, total, top))
