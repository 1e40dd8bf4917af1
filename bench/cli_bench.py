#!/usr/bin/env python3
"""kmctl against the openssl CLI on the same machine, in paired runs.

Each round times both programs back to back on the same input, in
alternating order, so a busy machine slows both alike; the table reports the
median of each side, the ratio of the medians and its target. A signing
process takes a few milliseconds, which a burst of load on the shared
machine can double, so the sign case pairs single processes: one of each
side after the other, alternating which goes first, rounds x sign-runs
times, and takes each side's median process:

  encrypt  kmctl encrypt (AES-256-GCM) of a file  vs  openssl enc -aes-256-ctr
  decrypt  kmctl decrypt of that ciphertext        vs  openssl enc -d -aes-256-ctr
  sign     one kmctl sign process (EC P-256)       vs  one openssl pkeyutl -sign process

Encryption writes /dev/null; decryption writes a file beside the input (GCM
plaintext goes to a device only after its tag verifies, which would hold it
all in memory). Exit status 1 when a target is
missed. Usage: cli_bench.py KMCTL [--mib N] [--rounds N] [--sign-runs N]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TARGETS = {"encrypt": 1.3, "decrypt": 1.3, "sign": 1.0}


def run(argv, **kw):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def timed(argv):
    start = time.perf_counter()
    run(argv)
    return time.perf_counter() - start


def paired(rounds, a, b):
    """Times a and b `rounds` times each, alternating which goes first."""
    ta, tb = [], []
    for i in range(rounds):
        if i % 2 == 0:
            ta.append(a())
            tb.append(b())
        else:
            tb.append(b())
            ta.append(a())
    return statistics.median(ta), statistics.median(tb)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kmctl")
    p.add_argument("--mib", type=int, default=1024, help="size of the bulk input")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--sign-runs", type=int, default=40, help="processes per side per round")
    args = p.parse_args()
    kmctl = os.path.abspath(args.kmctl)
    work = tempfile.mkdtemp(prefix="kmctl-bench-")
    try:
        state = os.path.join(work, "state")
        os.mkdir(state, 0o700)
        # Each kmctl process runs its own TA, rather than the daemon a
        # first command would start.
        km = [kmctl, "--embedded", "--state", state]
        f = lambda name: os.path.join(work, name)
        # Input: pseudo-random bytes (an AES-CTR stream), made quickly.
        with open(f("in"), "wb") as out:
            gen = subprocess.Popen(["openssl", "enc", "-aes-128-ctr", "-K", "00" * 16, "-iv",
                                    "00" * 16, "-in", "/dev/zero"], stdout=subprocess.PIPE)
            left = args.mib << 20
            while left:
                chunk = gen.stdout.read(min(left, 4 << 20))
                out.write(chunk)
                left -= len(chunk)
            gen.kill()
            gen.wait()
        run(km + ["generate", "-a", "aes", "--size", "256", "-o", f("aes.blob")])
        run(km + ["encrypt", "-k", f("aes.blob"), "-i", f("in"), "-o", f("in.gcm")])
        key, iv = os.urandom(32).hex(), os.urandom(16).hex()
        ossl = ["openssl", "enc", "-aes-256-ctr", "-K", key, "-iv", iv]
        run(ossl + ["-in", f("in"), "-out", f("in.ctr")])
        run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", f("ec.pem")])
        run(km + ["import", "-i", f("ec.pem"), "-o", f("ec.blob")])
        with open(f("msg"), "wb") as out:
            out.write(b"a short message to sign\n")

        results = {}
        results["encrypt"] = paired(
            args.rounds,
            lambda: timed(km + ["encrypt", "-k", f("aes.blob"), "-i", f("in"), "-o", "/dev/null"]),
            lambda: timed(ossl + ["-in", f("in"), "-out", "/dev/null"]))
        results["decrypt"] = paired(
            args.rounds,
            lambda: timed(km + ["decrypt", "-k", f("aes.blob"), "-i", f("in.gcm"), "-o", f("out.km"),
                                "--force"]),
            lambda: timed(ossl + ["-d", "-in", f("in.ctr"), "-out", f("out.ossl")]))
        sign_km = km + ["sign", "-k", f("ec.blob"), "-i", f("msg"), "-o", "/dev/null"]
        sign_ossl = ["openssl", "pkeyutl", "-sign", "-inkey", f("ec.pem"), "-rawin", "-digest",
                     "sha256", "-in", f("msg"), "-out", "/dev/null"]
        results["sign"] = paired(args.rounds * args.sign_runs, lambda: timed(sign_km),
                                 lambda: timed(sign_ossl))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"kmctl against the openssl CLI: {args.mib} MiB bulk input, {args.rounds} paired rounds, "
          f"sign over {args.rounds * args.sign_runs} paired processes (medians)")
    print(f"{'case':<9}{'kmctl':>12}{'openssl':>12}{'ratio':>8}{'target':>9}  result")
    missed = 0
    for name, (mine, theirs) in results.items():
        ratio = mine / theirs
        ok = ratio <= TARGETS[name]
        missed += not ok
        unit, scale = ("ms", 1e3) if name == "sign" else ("s", 1)
        print(f"{name:<9}{mine * scale:>10.3f}{unit:>2}{theirs * scale:>10.3f}{unit:>2}"
              f"{ratio:>8.2f}{'<= ' + str(TARGETS[name]):>9}  {'ok' if ok else 'MISSED'}")
    print(f"{len(results) - missed} of {len(results)} targets met")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
