#!/usr/bin/env python3
"""ECDSA P-256 signatures per second through the Python package, against
cryptography signing with a key in memory, in one run.

Each round times every side for the same span, in a rotating order, so a
busy machine slows all alike; the table reports each side's median rate and
the ratios with their targets:

  package/cryptography  the package through a daemon  vs  cryptography's own key   >= 0.25
  package/C API         the package through a daemon  vs  the C API's loop (okm_sign_loop)
                        through the same daemon: the package's overhead, at most 30 %  >= 0.70

Exit status 1 when a target is missed.
Usage: python_bench.py BUILD_DIR [--seconds S] [--rounds N]
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TARGETS = {"package/cryptography": 0.25, "package/C API": 0.70}


def rate(sign, seconds):
    count, start = 0, time.perf_counter()
    while True:
        for _ in range(16):
            sign()
        count += 16
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return count / elapsed


def start_daemon(kmctl, root):
    sock = os.path.join(root, "d.sock")
    log = open(os.path.join(root, "serve.log"), "wb")
    proc = subprocess.Popen([kmctl, "--state", os.path.join(root, "state"), "serve",
                             "--socket", sock], stdout=log, stderr=log)
    for _ in range(3000):
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(sock)
            return proc, sock
        except OSError:
            time.sleep(0.01)
    proc.kill()
    sys.exit("kmctl serve did not start; see " + log.name)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--seconds", type=float, default=1.0)
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    os.environ["ORVIK_CLIENT_LIBRARY"] = os.path.join(build, "client", "libokm_client.so")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import orvik_keymaster as okm
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec

    root = tempfile.mkdtemp(prefix="okm-pybench-")
    os.chmod(root, 0o700)
    proc, sock = start_daemon(os.path.join(build, "kmctl", "kmctl"), root)
    try:
        device = okm.Device(socket=sock)
        ta_key = device.generate_ec("P-256")
        mem_key = ec.generate_private_key(ec.SECP256R1())
        algorithm = ec.ECDSA(hashes.SHA256())
        message = b"m" * 64
        loop = os.path.join(build, "bench", "okm_sign_loop")

        def c_api():
            out = subprocess.run([loop, sock, str(args.seconds)], check=True,
                                 capture_output=True, text=True).stdout.split()
            return int(out[0]) / float(out[1])

        sides = {
            "cryptography": lambda: rate(lambda: mem_key.sign(message, algorithm), args.seconds),
            "package": lambda: rate(lambda: ta_key.sign(message, algorithm), args.seconds),
            "C API": c_api,
        }
        rates = {name: [] for name in sides}
        names = list(sides)
        for r in range(args.rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                rates[name].append(sides[name]())
        medians = {name: statistics.median(v) for name, v in rates.items()}
    finally:
        proc.terminate()
        proc.wait()
        subprocess.run(["rm", "-rf", root])

    print("Python package, ECDSA P-256 sign (median of %d rounds of %.1f s)" %
          (args.rounds, args.seconds))
    for name, value in medians.items():
        print("  %-14s %9.0f signatures/s" % (name, value))
    status = 0
    for ratio, target in TARGETS.items():
        num, den = ratio.split("/")
        value = medians[num] / medians[den]
        ok = value >= target
        status |= not ok
        print("  %-22s %5.2f  (target >= %.2f)%s" % (ratio, value, target,
                                                   "" if ok else "  MISSED"))
    return status


if __name__ == "__main__":
    sys.exit(main())
