#!/usr/bin/env python3
"""What each device back end costs, through the kmctl binary.

    bench/device_backends.py KMCTL [--rounds N]

For a file, a passphrase and a TPM device, unbound and bound to PCRs (on a
swtpm this script starts on a private socket), it times, as medians over
the rounds:

  start       one `kmctl sign` process: a TA instance of its own
              (ORVIK_EMBEDDED, no daemon started on demand) that opens its
              device (reads the file, runs scrypt, or unseals by the TPM,
              through its PCR policy when bound, and reads its NV counter)
              and signs once with an EC key;
  delete-all  one `kmctl delete-all -y` process (for the TPM: one NV
              increment).

Each round runs every back end once, in turn, so a noisy stretch of the
shared machine hits all of them; the ratio is against the file device in
the same run. Key use itself never reaches the back end: the daemon figure
(ServeTpmEcdsaP256Sign in ta_bench) shows that.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


# Every command a TA of its own: the figures are what opening the device
# costs, not a daemon's round trip.
ENV = dict(os.environ, ORVIK_EMBEDDED="1")


def run(args, check=True):
    r = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=60, env=ENV)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r.returncode


def timed(args):
    start = time.perf_counter()
    run(args)
    return time.perf_counter() - start


def start_swtpm(work):
    state = os.path.join(work, "swtpm")
    os.mkdir(state, 0o700)
    sock = os.path.join(work, "swtpm.sock")
    proc = subprocess.Popen(
        ["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state,
         "--server", "type=unixio,path=" + sock, "--ctrl", "type=unixio,path=" + sock + ".ctrl",
         "--flags", "not-need-init,startup-clear"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if os.path.exists(sock + ".ctrl"):
            break
        time.sleep(0.01)
    return proc, "swtpm:path=" + sock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kmctl")
    parser.add_argument("--rounds", type=int, default=15)
    a = parser.parse_args()
    work = tempfile.mkdtemp(prefix="km-bench-device-")
    tpm = None
    try:
        message = os.path.join(work, "message")
        with open(message, "wb") as f:
            f.write(b"a message")
        # name: (options of every command, options of init)
        backends = {"file": ([], ["--backend", "file"]),
                    "passphrase": (["--device-passin", "pass:bench passphrase"],
                                   ["--backend", "passphrase"])}
        if shutil.which("swtpm"):
            tpm, tcti = start_swtpm(work)
            backends["tpm"] = (["--tcti", tcti], ["--backend", "tpm"])
            backends["tpm+pcrs"] = (["--tcti", tcti],
                                    ["--backend", "tpm", "--pcrs", "sha256:0,2,4,7",
                                     "--recovery-passin", "pass:bench recovery"])
        else:
            print("device back ends: swtpm not installed, no TPM figures")
        devices = {}
        for name, (extra, init) in list(backends.items()):
            state = os.path.join(work, name)
            os.mkdir(state, 0o700)
            base = [a.kmctl, "--state", state] + extra
            on_tpm = name.startswith("tpm")
            if run(base + ["init"] + init, check=not on_tpm) != 0:
                if name == "tpm":
                    print("device back ends: this kmctl has no TPM support, no TPM figures")
                continue
            blob = os.path.join(work, name + ".blob")
            run(base + ["generate", "-a", "ec", "--purpose", "sign", "--digest", "sha256",
                        "--no-auth-required", "-o", blob])
            devices[name] = (base, blob)
        times = {name: {"start": [], "delete-all": []} for name in devices}
        for _ in range(a.rounds):
            for name, (base, blob) in devices.items():
                times[name]["start"].append(
                    timed(base + ["sign", "-k", blob, "-i", message, "-o", os.devnull]))
                times[name]["delete-all"].append(timed(base + ["delete-all", "-y"]))
                # A fresh blob for the next round's sign.
                run(base + ["generate", "-a", "ec", "--purpose", "sign", "--digest", "sha256",
                            "--no-auth-required", "-o", blob, "--force"])
        print("%-12s %-11s %10s %10s" % ("back end", "command", "median", "vs file"))
        for what in ("start", "delete-all"):
            file_median = statistics.median(times["file"][what])
            for name in devices:
                m = statistics.median(times[name][what])
                print("%-12s %-11s %8.1f ms %9.2fx" % (name, what, m * 1e3, m / file_median))
        print("start = one kmctl sign process (the device opened once, one signature); "
              "medians of %d rounds" % a.rounds)
        return 0
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        print("device back ends: %s" % e)
        return 1
    finally:
        if tpm is not None:
            tpm.terminate()
            tpm.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
