"""Errors: one exception class for every keymaster error, with subclasses
for the ones programs commonly handle.

Where a `cryptography` interface promises its own exception (a signature
that does not verify, a GCM tag that does not match), the key objects raise
that one instead; everything else the TA or the library refuses arrives as
a KeymasterError carrying the keymaster error's number and name.
"""

from ._defs import ErrorCode
from ._lib import lib


class KeymasterError(Exception):
    """A command the TA or the client library refused.

    `code` is the keymaster error's number (an ErrorCode when it is a known
    one), `name` its name ("KM_ERROR_INVALID_KEY_BLOB"), and `detail` what
    the library said of a failure the TA did not give (a daemon that went
    away, a state directory that is not usable), or "".
    """

    def __init__(self, code, what="", detail=""):
        try:
            code = ErrorCode(code)
        except ValueError:
            pass
        self.code = code
        self.name = lib().okm_error_name(int(code)).decode()
        self.detail = detail
        text = "%s (%d)" % (self.name, int(code))
        if what:
            text = "cannot %s: %s" % (what, text)
        if detail:
            text += ": " + detail
        super().__init__(text)


class InvalidKeyBlob(KeymasterError):
    """The blob does not open on this device (another device, a delete-all,
    corrupted bytes), or it is not a key blob."""


class IncompatiblePurpose(KeymasterError):
    """The key was not made for this use (signing with an encryption key)."""


class IncompatibleDigest(KeymasterError):
    """The key does not allow this digest."""


class IncompatiblePadding(KeymasterError):
    """The key does not allow this padding."""


class IncompatibleBlockMode(KeymasterError):
    """The key does not allow this block mode."""


class UserNotAuthenticated(KeymasterError):
    """The key needs a fresh user authentication token."""


class DeviceUnavailable(KeymasterError):
    """No answer came from the TA: the device could not be opened, or its
    daemon went away; `detail` says which."""


_SUBCLASSES = {
    ErrorCode.INVALID_KEY_BLOB: InvalidKeyBlob,
    ErrorCode.INCOMPATIBLE_PURPOSE: IncompatiblePurpose,
    ErrorCode.INCOMPATIBLE_DIGEST: IncompatibleDigest,
    ErrorCode.INCOMPATIBLE_PADDING_MODE: IncompatiblePadding,
    ErrorCode.INCOMPATIBLE_BLOCK_MODE: IncompatibleBlockMode,
    ErrorCode.KEY_USER_NOT_AUTHENTICATED: UserNotAuthenticated,
    ErrorCode.UNKNOWN_ERROR: DeviceUnavailable,
}


def error_for(code, what=""):
    """The exception for a keymaster error returned by the library just now
    on this thread (okm_failure() is read at once, before any other call)."""
    failure = lib().okm_failure()
    detail = failure.decode(errors="replace") if failure else ""
    return _SUBCLASSES.get(code, KeymasterError)(code, what, detail)


def check(code, what=""):
    if code != 0:
        raise error_for(code, what)


class NotExtractable(TypeError):
    """What private_bytes() and private_numbers() raise: the private key
    stays in the TA."""

    def __init__(self):
        super().__init__("the private key is held by the TA and never leaves it: only its "
                         "public part can be had (public_key())")
