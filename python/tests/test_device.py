"""The device: errors, a daemon, threads, fork, and the package's enums
against the library's header."""

import hashlib
import os
import re
import subprocess
import threading

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed

import orvik_keymaster as okm
from orvik_keymaster import _defs

ECDSA = ec.ECDSA(hashes.SHA256())


def test_errors_carry_the_keymaster_error_and_its_class(device):
    signer = device.generate_ec("P-256", digests=("sha256",))
    aes = device.generate_aes()
    rsa_signer = device.generate_rsa(1024, digests=("sha256",), paddings=("pss",))
    rsa_decrypter = device.generate_rsa(1024, purposes=("decrypt",))
    cases = [
        (lambda: device.load(b"\x00" * 64), okm.InvalidKeyBlob, okm.ErrorCode.INVALID_KEY_BLOB),
        (lambda: device.load(signer.key_blob[:-1] + bytes([signer.key_blob[-1] ^ 1])),
         okm.InvalidKeyBlob, okm.ErrorCode.INVALID_KEY_BLOB),
        (lambda: signer.sign(bytes(32), ec.ECDSA(Prehashed(hashes.SHA256()))),
         okm.IncompatibleDigest, okm.ErrorCode.INCOMPATIBLE_DIGEST),
        (lambda: rsa_decrypter.sign(b"m", padding.PKCS1v15(), hashes.SHA256()),
         okm.IncompatiblePurpose, okm.ErrorCode.INCOMPATIBLE_PURPOSE),
        (lambda: rsa_signer.sign(b"m", padding.PKCS1v15(), hashes.SHA256()),
         okm.IncompatiblePadding, okm.ErrorCode.INCOMPATIBLE_PADDING_MODE),
        (lambda: aes.encrypt(b"short", b"m", None), okm.KeymasterError,
         okm.ErrorCode.INVALID_NONCE),
    ]
    for call, cls, code in cases:
        with pytest.raises(cls) as info:
            call()
        assert info.value.code == code
        assert info.value.name == "KM_ERROR_" + code.name
        assert str(int(code)) in str(info.value)


def test_private_parts_never_leave_the_ta(device):
    for key in (device.generate_ec("P-256"), device.generate_rsa(1024)):
        with pytest.raises(okm.NotExtractable, match="held by the TA"):
            key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption())
        with pytest.raises(okm.NotExtractable):
            key.private_numbers()


def test_named_keys_are_listed_loaded_and_removed(device, workdir):
    signer = device.generate_ec("P-384", label="signer")
    device.generate_aes(label="sealer")
    with pytest.raises(okm.KeymasterError) as taken:
        device.generate_hmac(label="signer")
    assert taken.value.code == okm.ErrorCode.INVALID_ARGUMENT
    listed = {k.label: k for k in device.keys()}
    assert sorted(listed) == ["sealer", "signer"]
    record = listed["signer"]
    assert (record.algorithm, record.key_size) == (okm.Algorithm.EC, 384)
    spki = signer.public_key().public_bytes(serialization.Encoding.DER,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    assert record.public_key.public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo) == spki
    assert record.id == hashlib.sha1(spki).digest()
    assert listed["sealer"].public_key is None
    by_label = device.load("signer")
    signer.public_key().verify(by_label.sign(b"m", ECDSA), b"m", ECDSA)
    device.remove("signer")
    assert [k.label for k in device.keys()] == ["sealer"]
    with pytest.raises(FileNotFoundError):  # no longer a label, and no such file
        device.load("signer")
    fifo = os.path.join(workdir, "planted")
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="not a regular file"):  # refused, never waited on
        device.load(fifo)


def test_the_device_starts_on_demand_and_is_shared(workdir, monkeypatch):
    monkeypatch.delenv("ORVIK_EMBEDDED", raising=False)
    monkeypatch.setenv("ORVIK_KMCTL", os.environ["KMCTL"])
    state = os.path.join(workdir, "on-demand")
    try:
        with okm.Device(state=state) as first, okm.Device(state=state) as second:
            key = first.generate_ec("P-256", label="shared")
            again = second.load("shared")  # both through the one daemon
            key.public_key().verify(again.sign(b"m", ECDSA), b"m", ECDSA)
    finally:
        subprocess.run([os.environ["KMCTL"], "--state", state, "stop"], capture_output=True)
    assert os.path.exists(os.path.join(state, "serve.log"))


def test_a_device_that_cannot_be_opened_says_why(workdir):
    with pytest.raises(okm.DeviceUnavailable) as info:
        okm.Device(socket=os.path.join(workdir, "no-daemon.sock"))
    assert "no-daemon.sock" in str(info.value)


def test_through_a_daemon_from_many_threads_and_after_fork(served_device, daemon):
    key = served_device.generate_ec("P-256")
    failures = []

    def sign_many():
        try:
            for _ in range(20):
                key.public_key().verify(key.sign(b"t", ECDSA), b"t", ECDSA)
        except Exception as e:  # reported below, with the thread's error
            failures.append(e)

    threads = [threading.Thread(target=sign_many) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []

    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            key.public_key().verify(key.sign(b"child", ECDSA), b"child", ECDSA)
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    # The parent's connection is untouched by the child's.
    key.public_key().verify(key.sign(b"parent", ECDSA), b"parent", ECDSA)


def _header():
    path = os.environ.get("ORVIK_DEFS_HEADER")
    if not path:
        pytest.skip("ORVIK_DEFS_HEADER names no keymaster_defs.h (the build sets it)")
    with open(path) as f:
        return f.read()


def test_enums_match_the_librarys_header():
    text = re.sub(r"//[^\n]*", "", _header())
    found = {}
    for body, name in re.findall(r"KM_DEFS_ENUM\(\w+\)\s*\{(.*?)\}\s*(\w+);", text, re.S):
        values = {}
        for item, expr in re.findall(r"(\w+)\s*=\s*([^,]+)", body):
            values[item] = int(eval(expr.replace("u", ""), {}))  # numbers and shifts only
        found[name] = values
    assert set(found) == set(_defs.C_ENUMS)
    for c_name, (cls, prefix) in _defs.C_ENUMS.items():
        ours = {prefix + n: int(m) for n, m in cls.__members__.items()}
        theirs = found[c_name]
        if cls is okm.TagType:  # KM_ENUM etc. share their prefix with every other KM_ name
            ours = {"KM_" + n: int(m) for n, m in cls.__members__.items()}
        assert ours == theirs, c_name
