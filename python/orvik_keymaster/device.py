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
import datetime
import os
import stat
import threading

from cryptography.hazmat.primitives import serialization

from ._defs import Algorithm, BlockMode, Digest, ErrorCode, KeyFormat, Padding, Purpose, Tag
from ._lib import KEY_APP_BOUND, KEY_USER_AUTH, Buffer, Key, lib
from ._params import Params, params_or_none, read_params, take_buffer, take_params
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

    def __init__(self, state=None, socket=None, key_dir=None):
        if state is not None and socket is not None:
            raise ValueError("give state= or socket=, not both")
        self._state = os.fsencode(state) if state is not None else None
        self._socket = os.fsencode(socket) if socket is not None else None
        self._key_dir = os.fsencode(key_dir) if key_dir is not None else None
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
        if self._key_dir is not None:
            code = lib().okm_set_key_dir(handle, self._key_dir)
            if code != 0:
                error = error_for(code, "use the key directory")
                lib().okm_device_close(handle)
                raise error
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

    def generate(self, description, label=None, replace=False):
        """A new key from a full description (a list of (Tag, value) pairs);
        returns the key object for its algorithm. With `label` the key is
        also saved in the key directory under that name (`replace` lets it
        take the name of another)."""
        blob = Buffer()
        hw, sw = ctypes.c_void_p(), ctypes.c_void_p()
        with Params(description) as d:
            check(lib().okm_generate_key(self._device(), d.ptr, ctypes.byref(blob),
                                         ctypes.byref(hw), ctypes.byref(sw)), "generate a key")
        key = self._key(take_buffer(blob), Characteristics(take_params(hw), take_params(sw)),
                        _app_of(description))
        if label is not None:
            self.save(key, label, replace)
        return key

    def import_key(self, key_data, key_format=KeyFormat.PKCS8, description=(), label=None,
                   replace=False, **access):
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
        key = self._key(take_buffer(blob), Characteristics(take_params(hw), take_params(sw)),
                        _app_of(pairs))
        if label is not None:
            self.save(key, label, replace)
        return key

    def generate_ec(self, curve="P-256", purposes=("sign", "verify"),
                    digests=("none", "sha256", "sha384", "sha512"), **access):
        """An EC key on a NIST curve ("P-256", a cryptography curve object, or
        its size in bits). By default it signs a hash made elsewhere (digest
        NONE) as well as with SHA-2."""
        naming = _naming(access)
        size = _curve_bits(curve)
        return self.generate([(Tag.ALGORITHM, Algorithm.EC), (Tag.KEY_SIZE, size)]
                             + _list(Tag.PURPOSE, Purpose, purposes)
                             + _list(Tag.DIGEST, Digest, digests)
                             + _access_pairs(**access), **naming)

    def generate_rsa(self, key_size=2048, public_exponent=65537, purposes=("sign", "verify"),
                     digests=None, paddings=None, **access):
        """An RSA key. A signing key by default, allowing PSS with any salt
        length and MGF1 hash, PKCS#1 v1.5 and a hash made elsewhere (its
        signatures are encoded here and the TA applies the raw operation);
        with purposes=("decrypt", "encrypt") a decryption key for OAEP (SHA-1
        or SHA-2 label hash, MGF1 with SHA-1) and PKCS#1 v1.5."""
        naming = _naming(access)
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
                             + _access_pairs(**access), **naming)

    def generate_aes(self, key_size=256, block_modes=("gcm",), paddings=("none",),
                     caller_nonce=True, min_mac_length=128, **access):
        """An AES key; by default for GCM with the caller's nonce, as
        cryptography's AESGCM takes it."""
        naming = _naming(access)
        modes = [_enum_of(BlockMode, m) for m in block_modes]
        pairs = [(Tag.ALGORITHM, Algorithm.AES), (Tag.KEY_SIZE, int(key_size)),
                 (Tag.PURPOSE, Purpose.ENCRYPT), (Tag.PURPOSE, Purpose.DECRYPT)]
        pairs += [(Tag.BLOCK_MODE, int(m)) for m in modes]
        pairs += _list(Tag.PADDING, Padding, paddings)
        if caller_nonce:
            pairs.append((Tag.CALLER_NONCE, True))
        if BlockMode.GCM in modes:
            pairs.append((Tag.MIN_MAC_LENGTH, int(min_mac_length)))
        return self.generate(pairs + _access_pairs(**access), **naming)

    def generate_hmac(self, key_size=256, digest="sha256", min_mac_length=128, **access):
        """An HMAC key for one digest."""
        naming = _naming(access)
        return self.generate([(Tag.ALGORITHM, Algorithm.HMAC), (Tag.KEY_SIZE, int(key_size)),
                              (Tag.PURPOSE, Purpose.SIGN), (Tag.PURPOSE, Purpose.VERIFY),
                              (Tag.DIGEST, int(_enum_of(Digest, digest))),
                              (Tag.MIN_MAC_LENGTH, int(min_mac_length))]
                             + _access_pairs(**access), **naming)

    # ---- existing keys -------------------------------------------------------

    def load(self, key, application_id=None, application_data=None):
        """The key of a key blob (bytes), of a named key (its label), or of a
        blob file (its path). A string with a "/" in it is a path; any other
        is a label when the key directory has that label, else a path."""
        app = _app_pairs(application_id, application_data)
        if isinstance(key, (bytes, bytearray, memoryview)):
            blob = bytes(key)
        else:
            key = os.fspath(key)
            named = None if "/" in key else self._named(key)
            if named is not None:
                return self._key(named.key_blob, named.characteristics, app)
            blob = _read_blob_file(key)
        return self._key(blob, self.characteristics(blob, app), app)

    # ---- named keys ----------------------------------------------------------

    @property
    def key_dir(self):
        """The device's key directory ("" when it has none): by default
        "keys" in its state directory (for Device(socket=...), the default
        state directory's), else $ORVIK_KEY_DIR, or key_dir= as given."""
        return os.fsdecode(lib().okm_key_dir(self._device()) or b"")

    def keys(self):
        """Every named key, sorted by label, from the key directory alone
        (no TA call)."""
        array = ctypes.POINTER(Key)()
        count = ctypes.c_size_t()
        check(lib().okm_keys_list(self._device(), ctypes.byref(array), ctypes.byref(count)),
              "list the named keys")
        try:
            return [NamedKey(array[i]) for i in range(count.value)]
        finally:
            lib().okm_keys_free(array, count)

    def _named(self, label):
        record = Key()
        code = lib().okm_key_get(self._device(), os.fsencode(label), ctypes.byref(record))
        if code == ErrorCode.INVALID_ARGUMENT:
            return None  # not a label, or no key by that name
        check(code, "read the named key %s" % label)
        try:
            return NamedKey(record)
        finally:
            lib().okm_key_clear(ctypes.byref(record))

    def save(self, key, label, replace=False):
        """Names a key (a key object, or a key blob) `label` in the key
        directory; a taken label fails unless `replace`."""
        blob = key.key_blob if hasattr(key, "key_blob") else bytes(key)
        app = getattr(key, "_app", [])
        with params_or_none(list(app)) as a:
            check(lib().okm_key_save(self._device(), os.fsencode(label), blob, len(blob), a.ptr,
                                     1 if replace else 0), "save the key as %s" % label)

    def remove(self, label):
        """Removes a named key's record. A copy of its blob kept elsewhere
        still opens until delete_all_keys()."""
        check(lib().okm_key_remove(self._device(), os.fsencode(label)),
              "remove the named key %s" % label)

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

    def run(self, purpose, blob, begin_params=None, data=b"", first_update_pairs=(),
            signature=None):
        """One whole operation: begin (with `begin_params`, a Params or None),
        `data` in updates (the first with `first_update_pairs`), finish;
        returns the output. The operation has ended when this returns or
        raises."""
        if not isinstance(data, bytes):
            data = bytes(data)
        f = lib()
        dev = self._device()
        params = begin_params.ptr if begin_params is not None else None
        if not first_update_pairs:
            # The library's own driver: one round trip for up to 1 MiB.
            out = Buffer()
            code = f.okm_run(dev, purpose, blob, len(blob), params, None, data, len(data),
                             signature, len(signature) if signature else 0, None,
                             ctypes.byref(out))
            if code != 0:
                raise error_for(code, "run the operation")
            return take_buffer(out)
        # Associated data rides on the first update, which okm_run has no room
        # for: the operation is driven step by step.
        handle = ctypes.c_uint64()
        code = f.okm_begin(dev, purpose, blob, len(blob), params, None, ctypes.byref(handle))
        if code != 0:
            raise error_for(code, "begin the operation")
        finished = False
        try:
            output = []
            base = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value or 0
            offset, first = 0, True
            consumed = ctypes.c_size_t()
            buf = Buffer()
            while offset < len(data) or (first and first_update_pairs):
                size = min(_CHUNK, len(data) - offset)
                with params_or_none(list(first_update_pairs) if first else []) as up:
                    code = f.okm_update(dev, handle, up.ptr,
                                        ctypes.c_char_p(base + offset) if size else None,
                                        size, ctypes.byref(consumed), ctypes.byref(buf))
                if code != 0:
                    finished = True  # a failed update ends the operation
                    raise error_for(code, "update the operation")
                if buf.size:
                    output.append(take_buffer(buf))
                if consumed.value == 0 and size:
                    raise RuntimeError("the TA took no input")  # never loops forever
                offset += consumed.value
                first = False
            code = f.okm_finish(dev, handle, None, signature,
                                len(signature) if signature else 0, ctypes.byref(buf))
            finished = True
            if code != 0:
                raise error_for(code, "finish the operation")
            output.append(take_buffer(buf))
            return b"".join(output)
        finally:
            if not finished:
                f.okm_abort(dev, handle)


def _read_blob_file(path):
    """A key blob file's bytes. Only a regular file is read: a FIFO or device
    at the path is refused at once instead of blocking or reading forever."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError("%s is not a regular file, so it is no key blob" % path)
        with os.fdopen(os.dup(fd), "rb") as f:
            blob = f.read((64 << 20) + 1)
    finally:
        os.close(fd)
    if len(blob) > 64 << 20:
        raise ValueError("%s is larger than any key blob (64 MiB)" % path)
    return blob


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


def _naming(access):
    """Takes label= and replace= out of a generate_* call's keywords."""
    return {name: access.pop(name) for name in ("label", "replace") if name in access}


class NamedKey:
    """A key of the key directory, as its record tells: `label`, `id`
    (SHA-1 of the public key, the PKCS#11 module's CKA_ID), `algorithm`,
    `key_size`, `origin`, `created` (a datetime), `user_auth_bound`,
    `app_bound`, `public_key` (a cryptography public key, None for AES and
    HMAC), `characteristics` and `key_blob`."""

    def __init__(self, record):
        self.label = record.label.decode()
        self.id = bytes(record.id)
        self.algorithm = _enum_of(Algorithm, record.algorithm)
        self.key_size = record.key_size
        self.origin = record.origin
        self.created = datetime.datetime.fromtimestamp(record.created_ms / 1000,
                                                       tz=datetime.timezone.utc)
        self.user_auth_bound = bool(record.flags & KEY_USER_AUTH)
        self.app_bound = bool(record.flags & KEY_APP_BOUND)
        self.key_blob = ctypes.string_at(record.key_blob.data, record.key_blob.size)
        spki = ctypes.string_at(record.public_key.data, record.public_key.size) \
            if record.public_key.size else b""
        self.public_key = serialization.load_der_public_key(spki) if spki else None
        self.characteristics = Characteristics(read_params(record.hw_enforced),
                                               read_params(record.sw_enforced))

    def __repr__(self):
        return "NamedKey(%r, %s %d, id %s)" % (self.label, self.algorithm.name, self.key_size,
                                                 self.id.hex())
