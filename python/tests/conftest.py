"""Fixtures: a fresh state directory per test, a device embedded in this
process on it, and a `kmctl serve` daemon on another one.

The build passes the binaries in the environment: KMCTL (the kmctl to run
the daemon with) and ORVIK_CLIENT_LIBRARY (the client library under test).
"""

import atexit
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

import orvik_keymaster as okm

# Nothing here reaches the user's own devices: the default state directory is
# a fresh one, and no setting of the caller's names another.
for _name in ("KMCTL_SOCKET", "ORVIK_STATE", "ORVIK_KEY_DIR"):
    os.environ.pop(_name, None)
os.environ["XDG_STATE_HOME"] = tempfile.mkdtemp(prefix="okm-py-home-")
atexit.register(shutil.rmtree, os.environ["XDG_STATE_HOME"], True)


def _private_dir(prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o700)
    return path


@pytest.fixture
def workdir():
    path = _private_dir("okm-py-")
    yield path
    subprocess.run(["rm", "-rf", path], check=False)


@pytest.fixture(params=["embedded", "daemon"])
def device(request, workdir):
    """A device of a fresh state directory: a TA embedded in this process,
    or a `kmctl serve` daemon's."""
    if request.param == "embedded":
        with okm.Device(state=os.path.join(workdir, "state")) as d:
            yield d
    else:
        served = Daemon(workdir)
        try:
            with okm.Device(socket=served.socket,
                            key_dir=os.path.join(served.state, "keys")) as d:
                yield d
        finally:
            served.stop()


def _kmctl():
    path = os.environ.get("KMCTL")
    if not path:
        pytest.skip("KMCTL names no kmctl binary (the build's test runner sets it)")
    return path


class Daemon:
    def __init__(self, root):
        self.state = os.path.join(root, "served")
        self.socket = os.path.join(root, "d.sock")
        self.log = open(os.path.join(root, "serve.log"), "wb")
        self.proc = subprocess.Popen(
            [_kmctl(), "--state", self.state, "serve", "--socket", self.socket],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("kmctl serve ended: see %s" % self.log.name)
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.socket)
                return
            except OSError:
                time.sleep(0.02)
        self.stop()
        raise RuntimeError("kmctl serve did not listen on %s within 30 s" % self.socket)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


@pytest.fixture
def daemon(workdir):
    d = Daemon(workdir)
    yield d
    d.stop()


@pytest.fixture
def served_device(daemon):
    with okm.Device(socket=daemon.socket, key_dir=os.path.join(daemon.state, "keys")) as d:
        yield d


def openssl(*args, input=None):
    """Runs the openssl command; its output, or a failure naming its stderr."""
    r = subprocess.run(["openssl", *args], input=input, capture_output=True)
    assert r.returncode == 0, "openssl %s: %s" % (" ".join(args), r.stderr.decode())
    return r.stdout
