"""Keys held by the Orvik keymaster TA, as `cryptography` key objects.

    from orvik_keymaster import Device
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec

    with Device() as device:
        key = device.generate_ec("P-256")          # an ec.EllipticCurvePrivateKey
        signature = key.sign(b"message", ec.ECDSA(hashes.SHA256()))
        key.public_key().verify(signature, b"message", ec.ECDSA(hashes.SHA256()))
        open("signing.blob", "wb").write(key.key_blob)

The private key never enters this process: the key object holds the key
blob, which opens only on its device, and every signature and decryption
runs in the TA.
"""

from ._defs import (Algorithm, AuthenticatorType, BlockMode, Digest, ErrorCode, KeyFormat,
                    Origin, Padding, Purpose, Tag, TagType)
from .characteristics import Characteristics
from .device import Device, NamedKey
from .errors import (DeviceUnavailable, IncompatibleBlockMode, IncompatibleDigest,
                     IncompatiblePadding, IncompatiblePurpose, InvalidKeyBlob, KeymasterError,
                     NotExtractable, UserNotAuthenticated)
from .keys import AesKey, EcPrivateKey, HmacKey, RsaPrivateKey

__all__ = [
    "Algorithm", "AuthenticatorType", "BlockMode", "Digest", "ErrorCode", "KeyFormat",
    "Origin", "Padding", "Purpose", "Tag", "TagType", "Characteristics", "Device", "NamedKey",
    "DeviceUnavailable", "IncompatibleBlockMode", "IncompatibleDigest", "IncompatiblePadding",
    "IncompatiblePurpose", "InvalidKeyBlob", "KeymasterError", "NotExtractable",
    "UserNotAuthenticated", "AesKey", "EcPrivateKey", "HmacKey", "RsaPrivateKey",
]
