"""A device: the TA of one state directory, reached through the client
library (a daemon's socket, or a TA embedded in this process).

Contract
  - Device() uses the default device as kmctl finds it; Device(state=DIR)
    the device of a state directory; Device(socket=PATH) a daemon's socket.
  - One Device may be used from many threads: the library serialises calls
    on it.
  - In a child made by fork() the device reopens itself on its first use
    there (the parent's connection is left alone). A TA embedded in the
    parent holds its state directory, so a child reaches that device only
    through a daemon.
  - Keys made or loaded through a device hold their blob (never key
    material: that stays in the TA) and use the device for each operation.
"""

import ctypes
import os
import threading

from cryptography.hazmat.primitives import serialization

from ._defs import Algorithm, BlockMode, Digest, KeyFormat, Padding, Purpose, Tag
from ._lib import Buffer, lib
from ._params import Params, params_or_none, take_buffer, take_params
from .characteristics import Characteristics
from .errors import check, error_for

# The most input one update carries; the library takes at most 16 MiB.
_CHUNK = 1 << 20

_CURVES = {"P-224": 224, "P-256": 256, "P-384": 384, "P-521": 521,
           "secp224r1": 224, "secp256r1": 256, "prime256v1": 256,
           "secp384r1": 384, "secp521r1": 521}


def _enum_of(cls, value):
    """An enum member from a member, its value, or its name in any case
    ("sign", "SHA_2_256", "sha256")."""
    if isinstance(value, cls):
        return value
    if isinstance(value, int):
        return cls(value)
    name = str(value).upper().replace("-", "_")
    aliases = {"SHA256": "SHA_2_256", "SHA224": "SHA_2_224", "SHA384": "SHA_2_384",
               "SHA512": "SHA_2_512", "OAEP": "RSA_OAEP", "PSS": "RSA_PSS",
               "PKCS1": None}
    name = aliases.get(name, name) or name
    try:
        return cls[name]
    except KeyError:
        raise ValueError("%r is not a %s (one of %s)" % (
            value, cls.__name__, ", ".join(m.name.lower() for m in cls))) from None


def _ms(when):
    """Milliseconds since the epoch of a datetime, or an int taken as ms."""
    if hasattr(when, "timestamp"):
        return int(when.timestamp() * 1000)
    return int(when)


def _access_pairs(no_auth_required=False, user_secure_ids=(), user_auth_type=None,
                  auth_timeout=None, max_uses_per_boot=None, min_seconds_between_ops=None,
                  active=None, origination_expire=None, usage_expire=None,
                  application_id=None, application_data=None, all_applications=False,
                  extra=()):
    pairs = []
    for sid in user_secure_ids:
        pairs.append((Tag.USER_SECURE_ID, int(sid)))
    if user_auth_type is not None:
        pairs.append((Tag.USER_AUTH_TYPE, int(user_auth_type)))
    elif user_secure_ids:
        pairs.append((Tag.USER_AUTH_TYPE, 1))  # a password
    if auth_timeout is not None:
        pairs.append((Tag.AUTH_TIMEOUT, int(auth_timeout)))
    if no_auth_required:
        pairs.append((Tag.NO_AUTH_REQUIRED, True))
    if max_uses_per_boot is not None:
        pairs.append((Tag.MAX_USES_PER_BOOT, int(max_uses_per_boot)))
    if min_seconds_between_ops is not None:
        pairs.append((Tag.MIN_SECONDS_BETWEEN_OPS, int(min_seconds_between_ops)))
    if active is not None:
        pairs.append((Tag.ACTIVE_DATETIME, _ms(active)))
    if origination_expire is not None:
        pairs.append((Tag.ORIGINATION_EXPIRE_DATETIME, _ms(origination_expire)))
    if usage_expire is not None:
        pairs.append((Tag.USAGE_EXPIRE_DATETIME, _ms(usage_expire)))
    if all_applications:
        pairs.append((Tag.ALL_APPLICATIONS, True))
    pairs += _app_pairs(application_id, application_data)
    pairs += list(extra)
    return pairs


def _app_pairs(application_id, application_data):
    pairs = []
    if application_id is not None:
        pairs.append((Tag.APPLICATION_ID, bytes(application_id)))
    if application_data is not None:
        pairs.append((Tag.APPLICATION_DATA, bytes(application_data)))
    return pairs


def _list(tag, cls, values):
    return [(tag, int(_enum_of(cls, v))) for v in values]


class Device:
    """The TA of one state directory (see the module's contract)."""

    def __init__(self, state=None, socket=None):
        if state is not None and socket is not None:
            raise ValueError("give state= or socket=, not both")
        self._state = os.fsencode(state) if state is not None else None
        self._socket = os.fsencode(socket) if socket is not None else None
        self._lock = threading.Lock()
        self._handle = None
        self._pid = None
        self._closed = False
        self._open()

    def _open(self):
        handle = ctypes.c_void_p()
        if self._socket is not None:
            code = lib().okm_device_connect(self._socket, ctypes.byref(handle))
        else:
            code = lib().okm_device_open(self._state, ctypes.byref(handle))
        if code != 0:
            raise error_for(code, "open the device")
        self._handle = handle
        self._pid = os.getpid()

    def _device(self):
        """The library handle valid in this process."""
        if self._closed:
            raise ValueError("the device is closed")
        if self._pid != os.getpid():
            with self._lock:
                if self._pid != os.getpid():
                    # The parent's handle is the parent's: never closed here.
                    self._handle = None
                    self._open()
        return self._handle

    def close(self):
        """Ends this handle (a daemon aborts the operations it left open)."""
        with self._lock:
            if not self._closed and self._handle is not None and self._pid == os.getpid():
                lib().okm_device_close(self._handle)
            self._handle = None
            self._closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # ---- key creation ------------------------------------------------------

    def generate(self, description):
        """A new key from a full description (a list of (Tag, value) pairs);
        returns the key object for its algorithm."""
        blob = Buffer()
        hw, sw = ctypes.c_void_p(), ctypes.c_void_p()
        with Params(description) as d:
            check(lib().okm_generate_key(self._device(), d.ptr, ctypes.byref(blob),
                                         ctypes.byref(hw), ctypes.byref(sw)), "generate a key")
        return self._key(take_buffer(blob), Characteristics(take_params(hw), take_params(sw)),
                         _app_of(description))

    def import_key(self, key_data, key_format=KeyFormat.PKCS8, description=(), **access):
        """Imports key material: PKCS#8 DER of an RSA or EC private key, or the
        raw bytes of an AES or HMAC key (key_format=KeyFormat.RAW, with the
        algorithm in `description`). `description` adds purposes, digests and
        the like; keyword arguments as for the generate_* functions."""
        if hasattr(key_data, "private_bytes"):
            key_data = key_data.private_bytes(serialization.Encoding.DER,
                                              serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption())
        pairs = list(description) + _access_pairs(**access)
        data = bytes(key_data)
        blob = Buffer()
        hw, sw = ctypes.c_void_p(), ctypes.c_void_p()
        with Params(pairs) as d:
            check(lib().okm_import_key(self._device(), d.ptr, int(key_format), data, len(data),
                                       ctypes.byref(blob), ctypes.byref(hw), ctypes.byref(sw)),
                  "import a key")
        return self._key(take_buffer(blob), Characteristics(take_params(hw), take_params(sw)),
                         _app_of(pairs))

    def generate_ec(self, curve="P-256", purposes=("sign", "verify"),
                    digests=("none", "sha256", "sha384", "sha512"), **access):
        """An EC key on a NIST curve ("P-256", a cryptography curve object, or
        its size in bits). By default it signs a hash made elsewhere (digest
        NONE) as well as with SHA-2."""
        size = _curve_bits(curve)
        return self.generate([(Tag.ALGORITHM, Algorithm.EC), (Tag.KEY_SIZE, size)]
                             + _list(Tag.PURPOSE, Purpose, purposes)
                             + _list(Tag.DIGEST, Digest, digests)
                             + _access_pairs(**access))

    def generate_rsa(self, key_size=2048, public_exponent=65537, purposes=("sign", "verify"),
                     digests=None, paddings=None, **access):
        """An RSA key. A signing key by default, allowing PSS with any salt
        length and MGF1 hash, PKCS#1 v1.5 and a hash made elsewhere (its
        signatures are encoded here and the TA applies the raw operation);
        with purposes=("decrypt", "encrypt") a decryption key for OAEP (SHA-1
        or SHA-2 label hash, MGF1 with SHA-1) and PKCS#1 v1.5."""
        purposes = [_enum_of(Purpose, p) for p in purposes]
        signs = any(p in (Purpose.SIGN, Purpose.VERIFY) for p in purposes)
        decrypts = any(p in (Purpose.DECRYPT, Purpose.ENCRYPT) for p in purposes)
        if paddings is None:
            paddings = []
            if signs:
                paddings += [Padding.NONE, Padding.RSA_PSS, Padding.RSA_PKCS1_1_5_SIGN]
            if decrypts:
                paddings += [Padding.RSA_OAEP, Padding.RSA_PKCS1_1_5_ENCRYPT]
                if not signs:
                    paddings.append(Padding.NONE)
        if digests is None:
            digests = [Digest.NONE, Digest.SHA_2_256, Digest.SHA_2_384, Digest.SHA_2_512]
            if decrypts:
                digests.insert(1, Digest.SHA1)
        return self.generate([(Tag.ALGORITHM, Algorithm.RSA), (Tag.KEY_SIZE, int(key_size)),
                              (Tag.RSA_PUBLIC_EXPONENT, int(public_exponent))]
                             + [(Tag.PURPOSE, int(p)) for p in purposes]
                             + _list(Tag.DIGEST, Digest, digests)
                             + _list(Tag.PADDING, Padding, paddings)
                             + _access_pairs(**access))

    def generate_aes(self, key_size=256, block_modes=("gcm",), paddings=("none",),
                     caller_nonce=True, min_mac_length=128, **access):
        """An AES key; by default for GCM with the caller's nonce, as
        cryptography's AESGCM takes it."""
        modes = [_enum_of(BlockMode, m) for m in block_modes]
        pairs = [(Tag.ALGORITHM, Algorithm.AES), (Tag.KEY_SIZE, int(key_size)),
                 (Tag.PURPOSE, Purpose.ENCRYPT), (Tag.PURPOSE, Purpose.DECRYPT)]
        pairs += [(Tag.BLOCK_MODE, int(m)) for m in modes]
        pairs += _list(Tag.PADDING, Padding, paddings)
        if caller_nonce:
            pairs.append((Tag.CALLER_NONCE, True))
        if BlockMode.GCM in modes:
            pairs.append((Tag.MIN_MAC_LENGTH, int(min_mac_length)))
        return self.generate(pairs + _access_pairs(**access))

    def generate_hmac(self, key_size=256, digest="sha256", min_mac_length=128, **access):
        """An HMAC key for one digest."""
        return self.generate([(Tag.ALGORITHM, Algorithm.HMAC), (Tag.KEY_SIZE, int(key_size)),
                              (Tag.PURPOSE, Purpose.SIGN), (Tag.PURPOSE, Purpose.VERIFY),
                              (Tag.DIGEST, int(_enum_of(Digest, digest))),
                              (Tag.MIN_MAC_LENGTH, int(min_mac_length))]
                             + _access_pairs(**access))

    # ---- existing keys -------------------------------------------------------

    def load(self, blob_or_path, application_id=None, application_data=None):
        """The key of a key blob: its bytes, or the path of a blob file."""
        if isinstance(blob_or_path, (bytes, bytearray, memoryview)):
            blob = bytes(blob_or_path)
        else:
            with open(blob_or_path, "rb") as f:
                blob = f.read(64 << 20)
        app = _app_pairs(application_id, application_data)
        return self._key(blob, self.characteristics(blob, app), app)

    def characteristics(self, blob, app=()):
        hw, sw = ctypes.c_void_p(), ctypes.c_void_p()
        with params_or_none(list(app)) as a:
            check(lib().okm_get_key_characteristics(self._device(), blob, len(blob), a.ptr,
                                                    ctypes.byref(hw), ctypes.byref(sw)),
                  "read the key's characteristics")
        return Characteristics(take_params(hw), take_params(sw))

    def export_public(self, blob, app=()):
        """SubjectPublicKeyInfo DER of an RSA or EC key blob."""
        out = Buffer()
        with params_or_none(list(app)) as a:
            check(lib().okm_export_key(self._device(), KeyFormat.X509, blob, len(blob), a.ptr,
                                       ctypes.byref(out)), "export the public key")
        return take_buffer(out)

    def delete_all_keys(self):
        """Revokes every key blob made on this device so far."""
        check(lib().okm_delete_all_keys(self._device()), "delete all keys")

    def add_rng_entropy(self, data):
        data = bytes(data)
        check(lib().okm_add_rng_entropy(self._device(), data, len(data)), "add entropy")

    def _key(self, blob, chars, app):
        from . import keys
        cls = {Algorithm.EC: keys.EcPrivateKey, Algorithm.RSA: keys.RsaPrivateKey,
               Algorithm.AES: keys.AesKey, Algorithm.HMAC: keys.HmacKey}.get(chars.algorithm)
        if cls is None:
            raise ValueError("the key's algorithm %r is not one this package knows"
                             % chars.algorithm)
        return cls(self, blob, chars, app)

    # ---- operations ----------------------------------------------------------

    def run(self, purpose, blob, begin_pairs=(), data=b"", first_update_pairs=(),
            signature=None):
        """One whole operation: begin, updates over `data`, finish. Returns
        (output, begin's output parameters). A failure ends the operation;
        an interruption in between aborts it."""
        data = bytes(data)
        dev = self._device()
        handle = ctypes.c_uint64()
        out = ctypes.c_void_p()
        with params_or_none(list(begin_pairs)) as bp:
            check(lib().okm_begin(dev, int(purpose), blob, len(blob), bp.ptr, ctypes.byref(out),
                                  ctypes.byref(handle)), "begin the operation")
        begin_out = take_params(out)
        finished = False
        try:
            output = bytearray()
            base = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value or 0
            offset = 0
            first = True
            while offset < len(data) or (first and first_update_pairs):
                size = min(_CHUNK, len(data) - offset)
                consumed = ctypes.c_size_t()
                buf = Buffer()
                with params_or_none(list(first_update_pairs) if first else []) as up:
                    code = lib().okm_update(dev, handle, up.ptr,
                                            ctypes.c_char_p(base + offset) if size else None,
                                            size, ctypes.byref(consumed), ctypes.byref(buf))
                if code != 0:
                    finished = True  # a failed update ends the operation
                    raise error_for(code, "update the operation")
                output += take_buffer(buf)
                if consumed.value == 0 and size:
                    raise RuntimeError("the TA took no input")  # never loops forever
                offset += consumed.value
                first = False
            buf = Buffer()
            sig = bytes(signature) if signature is not None else None
            code = lib().okm_finish(dev, handle, None, sig, len(sig) if sig else 0,
                                    ctypes.byref(buf))
            finished = True
            if code != 0:
                raise error_for(code, "finish the operation")
            output += take_buffer(buf)
            return bytes(output), begin_out
        finally:
            if not finished:
                lib().okm_abort(dev, handle)


def _curve_bits(curve):
    if isinstance(curve, int):
        return curve
    if hasattr(curve, "key_size"):
        return int(curve.key_size)
    if curve in _CURVES:
        return _CURVES[curve]
    raise ValueError("unknown curve %r: use P-224, P-256, P-384 or P-521" % (curve,))


def _app_of(pairs):
    return [(t, v) for t, v in pairs if t in (Tag.APPLICATION_ID, Tag.APPLICATION_DATA)]
