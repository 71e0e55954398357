#!/usr/bin/env bash
# Makes the deterministic synthetic trees of the manifest benchmark in DIR
# (default build/bench-trees):
#   DIR/large  1,000 files of 1 MiB (1000 MiB), pseudo-random contents
#   DIR/small  100,000 files of 0 to 8 KiB in 10 x 10 x 10 nested directories
# The same command always makes the same bytes. Existing complete trees are
# kept; remove DIR to make them again.
set -euo pipefail

dir=${1:-build/bench-trees}
mkdir -p "$dir"

if [ ! -e "$dir/large.complete" ]; then
  echo "make-trees: $dir/large (1000 x 1 MiB)" >&2
  rm -rf "$dir/large"
  mkdir -p "$dir/large"
  # AES-CTR over zeros with a fixed key: fast, incompressible, repeatable.
  # openssl ends on SIGPIPE when head has enough.
  { openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f \
      -iv 00000000000000000000000000000000 </dev/zero 2>/dev/null || true; } |
    head -c $((1000 * 1024 * 1024)) |
    split -b $((1024 * 1024)) -d -a 3 - "$dir/large/part-"
  touch "$dir/large.complete"
fi

if [ ! -e "$dir/small.complete" ]; then
  echo "make-trees: $dir/small (100000 files)" >&2
  rm -rf "$dir/small"
  python3 - "$dir/small" <<'PY'
import os, random, sys

root = sys.argv[1]
rng = random.Random(20240601)
pool = rng.randbytes(1 << 20)
for a in range(10):
    for b in range(10):
        for c in range(10):
            leaf = os.path.join(root, f"d{a}", f"e{b}", f"f{c}")
            os.makedirs(leaf)
            for i in range(100):
                size = rng.randrange(0, 8193)
                at = rng.randrange(0, len(pool) - size)
                with open(os.path.join(leaf, f"file{i:03d}.dat"), "wb") as out:
                    out.write(pool[at:at + size])
PY
  touch "$dir/small.complete"
fi
