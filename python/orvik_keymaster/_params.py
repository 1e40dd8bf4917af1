"""Parameter lists between Python and the library's okm_params.

A list is a sequence of (Tag, value) pairs: an int for ENUM, UINT, ULONG and
DATE tags (DATE in milliseconds since the epoch), True for BOOL tags, bytes
for BYTES and BIGNUM tags; repeatable tags appear once per value.
"""

import ctypes

from ._defs import Tag, TagType
from ._lib import KeyParam, Params_p, lib
from .errors import check

_ADDERS = {
    TagType.ENUM: "okm_params_add_enum",
    TagType.ENUM_REP: "okm_params_add_enum",
    TagType.UINT: "okm_params_add_uint",
    TagType.UINT_REP: "okm_params_add_uint",
    TagType.ULONG: "okm_params_add_ulong",
    TagType.ULONG_REP: "okm_params_add_ulong",
    TagType.DATE: "okm_params_add_date",
}


def _tag(tag):
    try:
        return Tag(tag)
    except ValueError:
        return int(tag)


def _tag_type(tag):
    return int(tag) & 0xF0000000


class Params:
    """An okm_params built from pairs, freed (and wiped) on exit."""

    def __init__(self, pairs=()):
        self.ptr = lib().okm_params_new()
        if not self.ptr:
            raise MemoryError("okm_params_new")
        try:
            for tag, value in pairs:
                self.add(tag, value)
        except BaseException:
            self.close()
            raise

    def add(self, tag, value):
        kind = _tag_type(tag)
        if kind == TagType.BOOL:
            if value is not True:
                raise ValueError("%s is a flag: give True, or leave it out" % _tag(tag))
            check(lib().okm_params_add_bool(self.ptr, int(tag)), "add %s" % _tag(tag))
        elif kind in (TagType.BYTES, TagType.BIGNUM):
            data = bytes(value)
            check(lib().okm_params_add_bytes(self.ptr, int(tag), data, len(data)),
                  "add %s" % _tag(tag))
        elif kind in _ADDERS:
            check(getattr(lib(), _ADDERS[kind])(self.ptr, int(tag), int(value)),
                  "add %s" % _tag(tag))
        else:
            raise ValueError("tag 0x%08x has no value type" % int(tag))

    def close(self):
        if self.ptr:
            lib().okm_params_free(self.ptr)
            self.ptr = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def params_or_none(pairs):
    """Params for a non-empty list, else a stand-in whose ptr is NULL."""
    return Params(pairs) if pairs else _Empty()


class _Empty:
    ptr = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


def read_params(ptr):
    """The pairs of a library-owned okm_params (which the caller frees)."""
    if not ptr:
        return []
    out = []
    param = KeyParam()
    for i in range(lib().okm_params_count(ptr)):
        check(lib().okm_params_get(ptr, i, ctypes.byref(param)), "read a parameter")
        kind = _tag_type(param.tag)
        if kind in (TagType.ENUM, TagType.ENUM_REP):
            value = param.enumerated
        elif kind in (TagType.UINT, TagType.UINT_REP):
            value = param.integer
        elif kind in (TagType.ULONG, TagType.ULONG_REP):
            value = param.long_integer
        elif kind == TagType.DATE:
            value = param.date_time
        elif kind == TagType.BOOL:
            value = bool(param.boolean)
        elif kind in (TagType.BYTES, TagType.BIGNUM):
            value = ctypes.string_at(param.blob.data, param.blob.data_length) \
                if param.blob.data_length else b""
        else:
            continue
        out.append((_tag(param.tag), value))
    return out


def take_params(ptr_holder):
    """Reads and frees a library-returned okm_params* held in a c_void_p."""
    try:
        return read_params(ptr_holder.value)
    finally:
        if ptr_holder.value:
            lib().okm_params_free(ptr_holder.value)
            ptr_holder.value = None


def take_buffer(buf):
    """The bytes of a library-returned okm_buffer, which is then wiped and
    freed. The returned bytes are an ordinary Python copy."""
    try:
        return ctypes.string_at(buf.data, buf.size) if buf.size else b""
    finally:
        lib().okm_buffer_free(ctypes.byref(buf))


__all__ = ["Params", "params_or_none", "read_params", "take_params", "take_buffer",
           "Params_p"]
