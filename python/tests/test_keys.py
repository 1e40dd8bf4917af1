"""TA keys as cryptography keys, checked by independent oracles: the openssl
command, cryptography's own public-key and AES-GCM code, PyJWT."""

import datetime
import os

import pytest
from cryptography import x509
from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID

import orvik_keymaster as okm
from conftest import openssl

MESSAGE = b"a message signed in the TA\n" * 3


def _files(workdir, key, signature):
    pub = os.path.join(workdir, "pub.pem")
    with open(pub, "wb") as f:
        f.write(key.public_key().public_bytes(serialization.Encoding.PEM,
                                              serialization.PublicFormat.SubjectPublicKeyInfo))
    for name, data in (("msg", MESSAGE), ("sig", signature)):
        with open(os.path.join(workdir, name), "wb") as f:
            f.write(data)
    return pub, os.path.join(workdir, "msg"), os.path.join(workdir, "sig")


def _digest(data, algorithm):
    h = hashes.Hash(algorithm)
    h.update(data)
    return h.finalize()


@pytest.mark.parametrize("curve,algorithm,prehashed", [
    ("P-256", hashes.SHA256(), False),
    ("P-256", hashes.SHA256(), True),
    ("P-384", hashes.SHA384(), False),
    ("P-521", hashes.SHA512(), True),
])
def test_ecdsa_signatures_verify_with_openssl(device, workdir, curve, algorithm, prehashed):
    key = device.generate_ec(curve)
    assert isinstance(key, ec.EllipticCurvePrivateKey)
    assert key.curve.key_size == key.key_size == int(curve[2:])
    if prehashed:
        signature = key.sign(_digest(MESSAGE, algorithm), ec.ECDSA(Prehashed(algorithm)))
    else:
        signature = key.sign(MESSAGE, ec.ECDSA(algorithm))
    pub, msg, sig = _files(workdir, key, signature)
    openssl("dgst", "-" + algorithm.name, "-verify", pub, "-signature", sig, msg)


@pytest.mark.parametrize("pad,sigopts", [
    (padding.PKCS1v15(), []),
    (padding.PSS(padding.MGF1(hashes.SHA256()), 32),
     ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"]),
    (padding.PSS(padding.MGF1(hashes.SHA256()), padding.PSS.MAX_LENGTH),
     ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:max"]),
    (padding.PSS(padding.MGF1(hashes.SHA1()), 0),
     ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:0",
      "-sigopt", "rsa_mgf1_md:sha1"]),
])
def test_rsa_signatures_verify_with_openssl(device, workdir, pad, sigopts):
    key = device.generate_rsa(2048)
    assert isinstance(key, rsa.RSAPrivateKey) and key.key_size == 2048
    signature = key.sign(MESSAGE, pad, hashes.SHA256())
    pub, msg, sig = _files(workdir, key, signature)
    openssl("dgst", "-sha256", "-verify", pub, "-signature", sig, *sigopts, msg)
    key.public_key().verify(signature, MESSAGE, pad, hashes.SHA256())


def test_csr_and_self_signed_certificate_verify_with_openssl(device, workdir):
    ec_key = device.generate_ec("P-256")
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "ta.example")])
    csr = x509.CertificateSigningRequestBuilder().subject_name(name).sign(
        ec_key, hashes.SHA256())
    csr_path = os.path.join(workdir, "req.pem")
    with open(csr_path, "wb") as f:
        f.write(csr.public_bytes(serialization.Encoding.PEM))
    openssl("req", "-verify", "-noout", "-in", csr_path)

    rsa_key = device.generate_rsa(2048)
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(rsa_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(rsa_key, hashes.SHA256()))
    cert_path = os.path.join(workdir, "cert.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    assert b"OK" in openssl("verify", "-CAfile", cert_path, cert_path)


def test_jwt_es256_decodes_with_pyjwt(device):
    jwt = pytest.importorskip("jwt")
    key = device.generate_ec("P-256")
    token = jwt.encode({"sub": "ta", "n": 7}, key, algorithm="ES256")
    assert jwt.decode(token, key.public_key(), algorithms=["ES256"]) == {"sub": "ta", "n": 7}


@pytest.mark.parametrize("pkeyopts,pad", [
    (["rsa_padding_mode:oaep", "rsa_oaep_md:sha256", "rsa_mgf1_md:sha1"],
     padding.OAEP(padding.MGF1(hashes.SHA1()), hashes.SHA256(), None)),
    (["rsa_padding_mode:oaep"], padding.OAEP(padding.MGF1(hashes.SHA1()), hashes.SHA1(), None)),
    (["rsa_padding_mode:pkcs1"], padding.PKCS1v15()),
])
def test_rsa_decrypts_what_openssl_encrypted(device, workdir, pkeyopts, pad):
    key = device.generate_rsa(2048, purposes=("decrypt", "encrypt"))
    pub, msg, _ = _files(workdir, key, b"")
    args = ["pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-in", msg]
    for opt in pkeyopts:
        args += ["-pkeyopt", opt]
    ciphertext = openssl(*args)
    assert key.decrypt(ciphertext, pad) == MESSAGE
    with pytest.raises(ValueError):
        key.decrypt(bytes(len(ciphertext) - 1) + b"\x01", pad)


def _imported_aes(device, raw):
    return device.import_key(raw, okm.KeyFormat.RAW, [
        (okm.Tag.ALGORITHM, okm.Algorithm.AES), (okm.Tag.KEY_SIZE, len(raw) * 8),
        (okm.Tag.PURPOSE, okm.Purpose.ENCRYPT), (okm.Tag.PURPOSE, okm.Purpose.DECRYPT),
        (okm.Tag.BLOCK_MODE, okm.BlockMode.GCM), (okm.Tag.PADDING, okm.Padding.NONE),
        (okm.Tag.CALLER_NONCE, True), (okm.Tag.MIN_MAC_LENGTH, 128)])


@pytest.mark.parametrize("size,aad", [(0, b""), (1000, b"header"), ((2 << 20) + 5, b"")])
def test_aes_gcm_matches_cryptography_both_ways(device, size, aad):
    raw = os.urandom(32)
    key = _imported_aes(device, raw)
    reference = AESGCM(raw)
    data, nonce = os.urandom(size), os.urandom(12)
    sealed = key.encrypt(nonce, data, aad)
    assert reference.decrypt(nonce, sealed, aad) == data
    assert key.decrypt(nonce, reference.encrypt(nonce, data, aad), aad) == data
    with pytest.raises(InvalidTag):
        key.decrypt(nonce, sealed[:-1] + bytes([sealed[-1] ^ 1]), aad)


def test_generated_aes_and_hmac_keys(device):
    aes = device.generate_aes()
    nonce = os.urandom(12)
    assert aes.decrypt(nonce, aes.encrypt(nonce, b"secret", None), None) == b"secret"
    mac_key = device.generate_hmac()
    mac = mac_key.sign(MESSAGE)
    assert len(mac) == 32
    mac_key.verify(MESSAGE, mac)
    with pytest.raises(InvalidSignature):
        mac_key.verify(MESSAGE + b"!", mac)


def test_a_loaded_blob_is_the_same_key(device, workdir):
    key = device.generate_ec("P-256")
    path = os.path.join(workdir, "k.blob")
    with open(path, "wb") as f:
        f.write(key.key_blob)
    again = device.load(path)
    assert isinstance(again, okm.EcPrivateKey)
    assert again.characteristics.origin == okm.Origin.GENERATED
    signature = again.sign(MESSAGE, ec.ECDSA(hashes.SHA256()))
    key.public_key().verify(signature, MESSAGE, ec.ECDSA(hashes.SHA256()))
