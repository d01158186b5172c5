#!/usr/bin/env python3
"""The notices go with the files users install: each file named on the
command line must be there and be THIRD_PARTY_NOTICES.txt as the
repository holds it.

  shipped_test.py [--unless-missing FILE] NOTICES...

With --unless-missing, a build that has not made FILE (the Windows build
not there) skips the test (status 77).
"""
import argparse
import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ap = argparse.ArgumentParser()
ap.add_argument("--unless-missing")
ap.add_argument("files", nargs="+")
args = ap.parse_args()
if args.unless_missing and not os.path.exists(args.unless_missing):
    print(f"skipped: {args.unless_missing} is not built")
    sys.exit(77)
with open(os.path.join(REPO, "THIRD_PARTY_NOTICES.txt"), "rb") as f:
    want = f.read()
bad = 0
for path in args.files:
    try:
        with open(path, "rb") as f:
            have = f.read()
    except OSError as e:
        print(f"FAIL {path}: {e.strerror}")
        bad += 1
        continue
    if have != want:
        print(f"FAIL {path}: not the repository's THIRD_PARTY_NOTICES.txt")
        bad += 1
    else:
        print(f"ok   {path}")
sys.exit(1 if bad else 0)
