#!/usr/bin/python3
"""The PKCS#11 module from Python (Debian's python3-pykcs11): find a TA key
by label, sign with it, verify in the token, refuse a changed message, and
round-trip AES-GCM with a session key.

    pykcs11_check.py MODULE LABEL
"""
import sys

import PyKCS11
from PyKCS11 import LowLevel


def main():
    module, label = sys.argv[1], sys.argv[2]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)

    def one(cls):
        found = session.findObjects([(PyKCS11.CKA_CLASS, cls), (PyKCS11.CKA_LABEL, label)])
        assert len(found) == 1, f"{len(found)} objects of class {cls} labelled {label}"
        return found[0]

    priv, pub = one(PyKCS11.CKO_PRIVATE_KEY), one(PyKCS11.CKO_PUBLIC_KEY)
    message = b"signed from Python"
    mechanism = PyKCS11.Mechanism(PyKCS11.CKM_ECDSA_SHA256)
    signature = bytes(session.sign(priv, message, mechanism))
    assert len(signature) == 64, len(signature)
    assert session.verify(pub, message, signature, mechanism)
    assert not session.verify(pub, message + b"!", signature, mechanism)
    sensitive = session.getAttributeValue(priv, [PyKCS11.CKA_SENSITIVE])[0]
    assert sensitive, sensitive

    aes = session.generateKey([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
        (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
        (PyKCS11.CKA_VALUE_LEN, 32),
        (PyKCS11.CKA_TOKEN, PyKCS11.CK_FALSE),
        (PyKCS11.CKA_ENCRYPT, PyKCS11.CK_TRUE),
        (PyKCS11.CKA_DECRYPT, PyKCS11.CK_TRUE),
    ], PyKCS11.Mechanism(PyKCS11.CKM_AES_KEY_GEN))
    gcm = PyKCS11.AES_GCM_Mechanism(bytes(range(12)), b"header", 128)
    plain = b"a secret worth sealing"
    sealed = bytes(session.encrypt(aes, plain, gcm))
    assert len(sealed) == len(plain) + 16
    assert bytes(session.decrypt(aes, sealed, gcm)) == plain
    tampered = sealed[:-1] + bytes([sealed[-1] ^ 1])
    try:
        session.decrypt(aes, tampered, gcm)
        raise AssertionError("a tampered GCM tag decrypted")
    except PyKCS11.PyKCS11Error as e:
        assert e.value == LowLevel.CKR_ENCRYPTED_DATA_INVALID, e
    session.closeSession()
    print("pykcs11: signed, verified, refused a changed message, sealed and opened with AES-GCM")


if __name__ == "__main__":
    main()
