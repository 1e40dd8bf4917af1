"""Key objects over TA keys.

EcPrivateKey and RsaPrivateKey are `cryptography` private keys
(instances of ec.EllipticCurvePrivateKey and rsa.RSAPrivateKey), so the
code that takes one (x509 builders, PyJWT, signing libraries) uses a TA key
unchanged: signing and decryption run in the TA; public_key() and
verification are `cryptography`'s own over the exported public key. AesKey
works like `cryptography`'s AESGCM, HmacKey signs and verifies MACs.

Every object holds its key blob (`key_blob`), never key material; the
private key stays in the TA, so private_bytes() and private_numbers()
raise NotExtractable.
"""

import hashlib

from cryptography.exceptions import InvalidSignature, InvalidTag, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed

from . import _rsa_padding
from ._params import Params
from ._defs import BlockMode, Digest, ErrorCode, Padding, Purpose, Tag
from .errors import KeymasterError, NotExtractable

_DIGESTS = {"md5": Digest.MD5, "sha1": Digest.SHA1, "sha224": Digest.SHA_2_224,
            "sha256": Digest.SHA_2_256, "sha384": Digest.SHA_2_384,
            "sha512": Digest.SHA_2_512}
_CURVES = {224: ec.SECP224R1, 256: ec.SECP256R1, 384: ec.SECP384R1, 521: ec.SECP521R1}


def _digest_of(algorithm):
    digest = _DIGESTS.get(algorithm.name)
    if digest is None:
        raise UnsupportedAlgorithm("the TA has no %s digest" % algorithm.name)
    return digest


def _hash_input(data, algorithm):
    """(hash algorithm, hash of the message, whether it came pre-hashed)."""
    if isinstance(algorithm, Prehashed):
        inner = algorithm._algorithm
        if len(data) != inner.digest_size:
            raise ValueError("a prehashed %s value is %d bytes, not %d"
                             % (inner.name, inner.digest_size, len(data)))
        return inner, bytes(data), True
    try:
        return algorithm, hashlib.new(algorithm.name, data).digest(), False
    except ValueError:  # a hash hashlib does not have
        h = hashes.Hash(algorithm)
        h.update(data)
        return algorithm, h.finalize(), False


class _TaKey:
    def __init__(self, device, blob, characteristics, app):
        self.device = device
        self.key_blob = blob
        self.characteristics = characteristics
        self._app = list(app)
        self._public = None
        self._begin_params = {}
        self._allowed = {}

    def _run(self, purpose, begin_pairs, data=b"", **kw):
        # A key's begin parameters repeat from one operation to the next, so
        # each distinct list is built once and kept with the key.
        cache_key = (int(purpose),) + tuple(begin_pairs)
        params = self._begin_params.get(cache_key)
        if params is None:
            pairs = list(begin_pairs) + self._app
            params = Params(pairs) if pairs else None
            if len(self._begin_params) < 32 and all(t != Tag.NONCE for t, _ in begin_pairs):
                self._begin_params[cache_key] = params
        return self.device.run(int(purpose), self.key_blob, params, data, **kw)

    def _allows(self, tag, value):
        allowed = self._allowed.get(tag)
        if allowed is None:
            allowed = self._allowed[tag] = frozenset(self.characteristics.values(tag))
        return value in allowed

    @property
    def key_size(self):
        return self.characteristics.key_size

    def __repr__(self):
        return "<%s in the TA: %r>" % (type(self).__name__, self.characteristics)


class _TaPrivateKey(_TaKey):
    def public_key(self):
        if self._public is None:
            self._public = serialization.load_der_public_key(
                self.device.export_public(self.key_blob, self._app))
        return self._public

    def private_bytes(self, encoding, format, encryption_algorithm):
        raise NotExtractable()

    def private_numbers(self):
        raise NotExtractable()


class EcPrivateKey(_TaPrivateKey, ec.EllipticCurvePrivateKey):
    """An EC key in the TA."""

    @property
    def curve(self):
        return _CURVES[self.key_size]()

    def sign(self, data, signature_algorithm):
        if not isinstance(signature_algorithm, ec.ECDSA):
            raise UnsupportedAlgorithm("EC keys in the TA sign with ECDSA only")
        algorithm, digest, prehashed = _hash_input(data, signature_algorithm.algorithm)
        # A key that signs a hash made elsewhere takes the hash; otherwise the
        # TA hashes the message with its own digest.
        if self._allows(Tag.DIGEST, Digest.NONE) or prehashed:
            return self._run(Purpose.SIGN, [(Tag.DIGEST, Digest.NONE)], digest)
        return self._run(Purpose.SIGN, [(Tag.DIGEST, _digest_of(algorithm))], data)

    def exchange(self, algorithm, peer_public_key):
        raise UnsupportedAlgorithm("the TA does no ECDH: its EC keys sign")


class RsaPrivateKey(_TaPrivateKey, rsa.RSAPrivateKey):
    """An RSA key in the TA."""

    def _raw_allowed(self):
        return self._allows(Tag.PADDING, Padding.NONE) and self._allows(Tag.DIGEST, Digest.NONE)

    def _raw_sign(self, encoded):
        return self._run(Purpose.SIGN, [(Tag.PADDING, Padding.NONE), (Tag.DIGEST, Digest.NONE)],
                         encoded)

    def sign(self, data, padding_, algorithm):
        algorithm, digest, prehashed = _hash_input(data, algorithm)
        k = (self.key_size + 7) // 8
        if isinstance(padding_, padding.PKCS1v15):
            if self._allows(Tag.PADDING, Padding.RSA_PKCS1_1_5_SIGN) and \
                    self._allows(Tag.DIGEST, Digest.NONE):
                return self._run(Purpose.SIGN, [(Tag.PADDING, Padding.RSA_PKCS1_1_5_SIGN),
                                                (Tag.DIGEST, Digest.NONE)],
                                 _rsa_padding.digest_info(algorithm, digest))
            if self._raw_allowed():
                return self._raw_sign(_rsa_padding.pkcs1v15_encode(algorithm, digest, k))
            return self._run(Purpose.SIGN, [(Tag.PADDING, Padding.RSA_PKCS1_1_5_SIGN),
                                            (Tag.DIGEST, _digest_of(algorithm))],
                             self._unhashed(data, prehashed))
        if isinstance(padding_, padding.PSS):
            mgf_algorithm = padding_._mgf._algorithm
            salt = self._salt_length(padding_, algorithm)
            if self._raw_allowed():
                return self._raw_sign(_rsa_padding.pss_encode(
                    algorithm, mgf_algorithm, digest, salt, self.key_size))
            # The TA's own PSS: the longest salt, MGF1 over the same digest.
            if salt != _rsa_padding.max_pss_salt(self.key_size, algorithm.digest_size) or \
                    mgf_algorithm.name != algorithm.name:
                raise KeymasterError(ErrorCode.INCOMPATIBLE_PADDING_MODE,
                                     "sign with this PSS salt or MGF1 hash",
                                     "the key does not allow raw signing (padding and "
                                     "digest NONE), and the TA's PSS takes only the longest "
                                     "salt with MGF1 over the signature's digest")
            return self._run(Purpose.SIGN, [(Tag.PADDING, Padding.RSA_PSS),
                                            (Tag.DIGEST, _digest_of(algorithm))],
                             self._unhashed(data, prehashed))
        raise UnsupportedAlgorithm("RSA keys in the TA sign with PKCS1v15 or PSS")

    def _salt_length(self, pss, algorithm):
        salt = pss._salt_length
        if isinstance(salt, int):
            return salt
        if salt is padding.PSS.MAX_LENGTH:
            return _rsa_padding.max_pss_salt(self.key_size, algorithm.digest_size)
        if getattr(padding.PSS, "DIGEST_LENGTH", None) is salt:
            return algorithm.digest_size
        raise ValueError("a PSS signature needs a salt length (PSS.AUTO is for verifying)")

    @staticmethod
    def _unhashed(data, prehashed):
        if prehashed:
            raise KeymasterError(ErrorCode.INCOMPATIBLE_DIGEST, "sign a prehashed value",
                                 "the key allows neither digest NONE nor raw signing")
        return data

    def decrypt(self, ciphertext, padding_):
        if isinstance(padding_, padding.OAEP):
            if padding_._mgf._algorithm.name != "sha1":
                raise UnsupportedAlgorithm("the TA's OAEP uses MGF1 with SHA-1, not %s"
                                           % padding_._mgf._algorithm.name)
            if padding_._label:
                raise UnsupportedAlgorithm("the TA's OAEP takes no label")
            begin = [(Tag.PADDING, Padding.RSA_OAEP),
                     (Tag.DIGEST, _digest_of(padding_._algorithm))]
        elif isinstance(padding_, padding.PKCS1v15):
            begin = [(Tag.PADDING, Padding.RSA_PKCS1_1_5_ENCRYPT)]
        else:
            raise UnsupportedAlgorithm("RSA keys in the TA decrypt OAEP or PKCS1v15")
        try:
            return self._run(Purpose.DECRYPT, begin, ciphertext)
        except KeymasterError as e:
            # The TA's answer to a block that does not decode; one message for
            # every such case, as cryptography gives.
            if e.code == ErrorCode.UNKNOWN_ERROR and not e.detail:
                raise ValueError("Decryption failed") from None
            raise


class AesKey(_TaKey):
    """An AES key in the TA, used like cryptography's AESGCM (GCM with a
    128-bit tag appended to the ciphertext)."""

    _TAG_BITS = 128

    def _gcm(self, nonce):
        return [(Tag.BLOCK_MODE, BlockMode.GCM), (Tag.PADDING, Padding.NONE),
                (Tag.MAC_LENGTH, self._TAG_BITS), (Tag.NONCE, bytes(nonce))]

    @staticmethod
    def _aad(associated_data):
        return [(Tag.ASSOCIATED_DATA, bytes(associated_data))] if associated_data else []

    def encrypt(self, nonce, data, associated_data):
        return self._run(Purpose.ENCRYPT, self._gcm(nonce), data,
                         first_update_pairs=self._aad(associated_data))

    def decrypt(self, nonce, data, associated_data):
        try:
            return self._run(Purpose.DECRYPT, self._gcm(nonce), data,
                             first_update_pairs=self._aad(associated_data))
        except KeymasterError as e:
            if e.code == ErrorCode.VERIFICATION_FAILED:
                raise InvalidTag() from None
            raise


class HmacKey(_TaKey):
    """An HMAC key in the TA."""

    def sign(self, data, mac_length=None):
        """The MAC of `data`, `mac_length` bits long (default: the digest's
        full length)."""
        if mac_length is None:
            digest = self.characteristics.digests[0]
            mac_length = {Digest.MD5: 128, Digest.SHA1: 160, Digest.SHA_2_224: 224,
                          Digest.SHA_2_256: 256, Digest.SHA_2_384: 384,
                          Digest.SHA_2_512: 512}[digest]
        return self._run(Purpose.SIGN, [(Tag.MAC_LENGTH, int(mac_length))], data)

    def verify(self, data, signature):
        try:
            self._run(Purpose.VERIFY, [], data, signature=bytes(signature))
        except KeymasterError as e:
            if e.code == ErrorCode.VERIFICATION_FAILED:
                raise InvalidSignature() from None
            raise
