"""RSA signature encodings made here, for the TA's raw RSA operation.

The TA's own PSS always uses the longest salt; programs ask for others (a
salt as long as the hash, as TLS and most verifiers expect). With a key that
allows raw signing (padding NONE, digest NONE) the encoded message is built
here and the TA applies only the private-key operation, so any salt length
and MGF1 hash work. Nothing secret passes through this module: its inputs
are a hash and public sizes, and its salt is fresh randomness.
"""

import os

from cryptography.hazmat.primitives import hashes

# DER of DigestInfo's AlgorithmIdentifier and digest header (RFC 8017 9.2).
_DIGEST_INFO_PREFIX = {
    "md5": bytes.fromhex("3020300c06082a864886f70d020505000410"),
    "sha1": bytes.fromhex("3021300906052b0e03021a05000414"),
    "sha224": bytes.fromhex("302d300d06096086480165030402040500041c"),
    "sha256": bytes.fromhex("3031300d060960864801650304020105000420"),
    "sha384": bytes.fromhex("3041300d060960864801650304020205000430"),
    "sha512": bytes.fromhex("3051300d060960864801650304020305000440"),
}


def digest_info(algorithm, digest):
    prefix = _DIGEST_INFO_PREFIX.get(algorithm.name)
    if prefix is None:
        raise ValueError("no PKCS#1 v1.5 DigestInfo for %s" % algorithm.name)
    return prefix + digest


def pkcs1v15_encode(algorithm, digest, k):
    """EMSA-PKCS1-v1_5 of a hash, k bytes long (RFC 8017 9.2)."""
    t = digest_info(algorithm, digest)
    if k < len(t) + 11:
        raise ValueError("the RSA key is too short for a %s PKCS#1 v1.5 signature"
                         % algorithm.name)
    return b"\x00\x01" + b"\xff" * (k - len(t) - 3) + b"\x00" + t


def _hash(algorithm, data):
    h = hashes.Hash(algorithm)
    h.update(data)
    return h.finalize()


def mgf1(algorithm, seed, length):
    out = bytearray()
    counter = 0
    while len(out) < length:
        out += _hash(algorithm, seed + counter.to_bytes(4, "big"))
        counter += 1
    return bytes(out[:length])


def pss_encode(algorithm, mgf_algorithm, digest, salt_length, mod_bits):
    """EMSA-PSS-ENCODE of a hash (RFC 8017 9.1.1), left-padded with a zero
    byte to the modulus length when emLen is one byte shorter."""
    em_bits = mod_bits - 1
    em_len = (em_bits + 7) // 8
    h_len = len(digest)
    if em_len < h_len + salt_length + 2:
        raise ValueError("the RSA key is too short for a PSS salt of %d bytes" % salt_length)
    salt = os.urandom(salt_length)
    h = _hash(algorithm, b"\x00" * 8 + digest + salt)
    db = b"\x00" * (em_len - salt_length - h_len - 2) + b"\x01" + salt
    masked = bytearray(a ^ b for a, b in zip(db, mgf1(mgf_algorithm, h, em_len - h_len - 1)))
    masked[0] &= 0xFF >> (8 * em_len - em_bits)
    em = bytes(masked) + h + b"\xbc"
    k = (mod_bits + 7) // 8
    return b"\x00" * (k - em_len) + em


def max_pss_salt(mod_bits, h_len):
    return (mod_bits - 1 + 7) // 8 - h_len - 2
