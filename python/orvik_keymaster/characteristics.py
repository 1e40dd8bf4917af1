"""A key's characteristics: what the TA says a key is and allows."""

import datetime

from ._defs import Algorithm, BlockMode, Digest, Origin, Padding, Purpose, Tag


def _enum(cls, value):
    try:
        return cls(value)
    except ValueError:
        return value


class Characteristics:
    """The two lists the TA keeps with a key: `hw_enforced` (enforced inside
    the TA) and `sw_enforced` (recorded, enforced outside it), each a list
    of (Tag, value) pairs, and typed views of the common tags over both."""

    def __init__(self, hw_enforced, sw_enforced):
        self.hw_enforced = list(hw_enforced)
        self.sw_enforced = list(sw_enforced)

    def values(self, tag):
        """Every value of `tag`, in order, from both lists."""
        return [v for t, v in self.hw_enforced + self.sw_enforced if t == tag]

    def value(self, tag, default=None):
        found = self.values(tag)
        return found[0] if found else default

    def has(self, tag):
        return bool(self.values(tag))

    @property
    def algorithm(self):
        return _enum(Algorithm, self.value(Tag.ALGORITHM))

    @property
    def key_size(self):
        return self.value(Tag.KEY_SIZE)

    @property
    def purposes(self):
        return [_enum(Purpose, v) for v in self.values(Tag.PURPOSE)]

    @property
    def digests(self):
        return [_enum(Digest, v) for v in self.values(Tag.DIGEST)]

    @property
    def paddings(self):
        return [_enum(Padding, v) for v in self.values(Tag.PADDING)]

    @property
    def block_modes(self):
        return [_enum(BlockMode, v) for v in self.values(Tag.BLOCK_MODE)]

    @property
    def origin(self):
        value = self.value(Tag.ORIGIN)
        return None if value is None else _enum(Origin, value)

    @property
    def creation_datetime(self):
        ms = self.value(Tag.CREATION_DATETIME)
        if ms is None:
            return None
        return datetime.datetime.fromtimestamp(ms / 1000, tz=datetime.timezone.utc)

    @property
    def caller_nonce(self):
        return self.has(Tag.CALLER_NONCE)

    @property
    def min_mac_length(self):
        return self.value(Tag.MIN_MAC_LENGTH)

    @property
    def rsa_public_exponent(self):
        return self.value(Tag.RSA_PUBLIC_EXPONENT)

    @property
    def user_secure_ids(self):
        return self.values(Tag.USER_SECURE_ID)

    @property
    def no_auth_required(self):
        return self.has(Tag.NO_AUTH_REQUIRED)

    @property
    def auth_timeout(self):
        return self.value(Tag.AUTH_TIMEOUT)

    def allows(self, tag, value):
        return value in self.values(tag)

    def __repr__(self):
        return "Characteristics(algorithm=%r, key_size=%r, purposes=%r, digests=%r, " \
               "paddings=%r, block_modes=%r, origin=%r)" % (
                   self.algorithm, self.key_size, self.purposes, self.digests,
                   self.paddings, self.block_modes, self.origin)
