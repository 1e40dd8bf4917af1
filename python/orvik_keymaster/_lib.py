"""ctypes bindings of the client library's C API (orvik/km_client.h).

Only this module touches ctypes. Every function returns keymaster_error_t;
the callers in this package turn a non-zero value into an exception, with
okm_failure()'s text when the library gives one.

Where the library is found, first match wins:
  1. $ORVIK_CLIENT_LIBRARY, the path of libokm_client.so (tests, a build
     tree, an unusual install);
  2. the path recorded in _install.py when `make install` put the package
     beside the library;
  3. a build tree this package sits in (PYTHONPATH=python from the source
     tree finds build/client/);
  4. the system's loader (libokm_client.so.0 on the library path).
"""

import ctypes
import ctypes.util
import glob
import os
import threading

c_size_t = ctypes.c_size_t
c_uint8_p = ctypes.POINTER(ctypes.c_uint8)
keymaster_error_t = ctypes.c_int32


class Blob(ctypes.Structure):
    _fields_ = [("data", c_uint8_p), ("data_length", c_size_t)]


class _ParamValue(ctypes.Union):
    _fields_ = [
        ("enumerated", ctypes.c_uint32),
        ("boolean", ctypes.c_bool),
        ("integer", ctypes.c_uint32),
        ("long_integer", ctypes.c_uint64),
        ("date_time", ctypes.c_uint64),
        ("blob", Blob),
    ]


class KeyParam(ctypes.Structure):
    _anonymous_ = ("value",)
    _fields_ = [("tag", ctypes.c_uint32), ("value", _ParamValue)]


class Buffer(ctypes.Structure):
    _fields_ = [("data", c_uint8_p), ("size", c_size_t)]


class List(ctypes.Structure):
    _fields_ = [("values", ctypes.POINTER(ctypes.c_uint32)), ("count", c_size_t)]


Device_p = ctypes.c_void_p
Params_p = ctypes.c_void_p

LABEL_MAX = 64
KEY_ID_SIZE = 20
KEY_USER_AUTH = 1
KEY_APP_BOUND = 2


class Key(ctypes.Structure):
    """okm_key: a named key's record."""
    _fields_ = [
        ("label", ctypes.c_char * (LABEL_MAX + 1)),
        ("id", ctypes.c_uint8 * KEY_ID_SIZE),
        ("algorithm", ctypes.c_uint32),
        ("key_size", ctypes.c_uint32),
        ("origin", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("created_ms", ctypes.c_uint64),
        ("key_blob", Buffer),
        ("public_key", Buffer),
        ("hw_enforced", Params_p),
        ("sw_enforced", Params_p),
    ]

# name: (argument types); every function returns keymaster_error_t unless
# listed in _OTHER_RESULTS.
_SIGNATURES = {
    "okm_error_name": [keymaster_error_t],
    "okm_failure": [],
    "okm_device_open": [ctypes.c_char_p, ctypes.POINTER(Device_p)],
    "okm_device_connect": [ctypes.c_char_p, ctypes.POINTER(Device_p)],
    "okm_device_close": [Device_p],
    "okm_params_new": [],
    "okm_params_free": [Params_p],
    "okm_params_add_enum": [Params_p, ctypes.c_uint32, ctypes.c_uint32],
    "okm_params_add_uint": [Params_p, ctypes.c_uint32, ctypes.c_uint32],
    "okm_params_add_ulong": [Params_p, ctypes.c_uint32, ctypes.c_uint64],
    "okm_params_add_date": [Params_p, ctypes.c_uint32, ctypes.c_uint64],
    "okm_params_add_bool": [Params_p, ctypes.c_uint32],
    "okm_params_add_bytes": [Params_p, ctypes.c_uint32, ctypes.c_char_p, c_size_t],
    "okm_params_count": [Params_p],
    "okm_params_get": [Params_p, c_size_t, ctypes.POINTER(KeyParam)],
    "okm_buffer_free": [ctypes.POINTER(Buffer)],
    "okm_list_free": [ctypes.POINTER(List)],
    "okm_get_supported_algorithms": [Device_p, ctypes.POINTER(List)],
    "okm_add_rng_entropy": [Device_p, ctypes.c_char_p, c_size_t],
    "okm_generate_key": [Device_p, Params_p, ctypes.POINTER(Buffer), ctypes.POINTER(Params_p),
                         ctypes.POINTER(Params_p)],
    "okm_import_key": [Device_p, Params_p, ctypes.c_uint32, ctypes.c_char_p, c_size_t,
                       ctypes.POINTER(Buffer), ctypes.POINTER(Params_p),
                       ctypes.POINTER(Params_p)],
    "okm_get_key_characteristics": [Device_p, ctypes.c_char_p, c_size_t, Params_p,
                                    ctypes.POINTER(Params_p), ctypes.POINTER(Params_p)],
    "okm_export_key": [Device_p, ctypes.c_uint32, ctypes.c_char_p, c_size_t, Params_p,
                       ctypes.POINTER(Buffer)],
    "okm_delete_all_keys": [Device_p],
    "okm_begin": [Device_p, ctypes.c_uint32, ctypes.c_char_p, c_size_t, Params_p,
                  ctypes.POINTER(Params_p), ctypes.POINTER(ctypes.c_uint64)],
    "okm_update": [Device_p, ctypes.c_uint64, Params_p, ctypes.c_char_p, c_size_t,
                   ctypes.POINTER(c_size_t), ctypes.POINTER(Buffer)],
    "okm_finish": [Device_p, ctypes.c_uint64, Params_p, ctypes.c_char_p, c_size_t,
                   ctypes.POINTER(Buffer)],
    "okm_abort": [Device_p, ctypes.c_uint64],
    "okm_run": [Device_p, ctypes.c_uint32, ctypes.c_char_p, c_size_t, Params_p, ctypes.c_void_p,
                ctypes.c_char_p, c_size_t, ctypes.c_char_p, c_size_t, ctypes.POINTER(Params_p),
                ctypes.POINTER(Buffer)],
    "okm_key_dir": [Device_p],
    "okm_set_key_dir": [Device_p, ctypes.c_char_p],
    "okm_keys_list": [Device_p, ctypes.POINTER(ctypes.POINTER(Key)), ctypes.POINTER(c_size_t)],
    "okm_keys_free": [ctypes.POINTER(Key), c_size_t],
    "okm_key_get": [Device_p, ctypes.c_char_p, ctypes.POINTER(Key)],
    "okm_key_clear": [ctypes.POINTER(Key)],
    "okm_key_save": [Device_p, ctypes.c_char_p, ctypes.c_char_p, c_size_t, Params_p,
                     ctypes.c_int],
    "okm_key_remove": [Device_p, ctypes.c_char_p],
    "okm_mint_auth_token": [Device_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint32,
                            ctypes.POINTER(Buffer)],
}
_OTHER_RESULTS = {
    "okm_error_name": ctypes.c_char_p,
    "okm_failure": ctypes.c_char_p,
    "okm_device_close": None,
    "okm_params_new": Params_p,
    "okm_params_free": None,
    "okm_params_count": c_size_t,
    "okm_buffer_free": None,
    "okm_list_free": None,
    "okm_key_dir": ctypes.c_char_p,
    "okm_keys_free": None,
    "okm_key_clear": None,
}


def _candidates():
    explicit = os.environ.get("ORVIK_CLIENT_LIBRARY")
    if explicit:
        yield explicit
        return
    try:
        from . import _install  # written by `make install`
        yield _install.CLIENT_LIBRARY
    except ImportError:
        pass
    here = os.path.dirname(os.path.abspath(__file__))
    tree = os.path.dirname(os.path.dirname(here))
    for path in sorted(glob.glob(os.path.join(tree, "build", "client", "libokm_client.so*"))):
        yield path
    found = ctypes.util.find_library("okm_client")
    if found:
        yield found
    yield "libokm_client.so.0"


def _load():
    tried = []
    for path in _candidates():
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            tried.append("%s (%s)" % (path, e))
            continue
        for name, argtypes in _SIGNATURES.items():
            fn = getattr(lib, name)
            fn.argtypes = argtypes
            fn.restype = _OTHER_RESULTS.get(name, keymaster_error_t)
        return lib
    raise OSError("cannot load the Orvik client library (libokm_client.so): tried "
                  + "; ".join(tried) + ". Install it (make install), or name it in "
                  "ORVIK_CLIENT_LIBRARY")


_lib = None
_lib_lock = threading.Lock()


def lib():
    """The loaded library, loaded on first use."""
    global _lib
    if _lib is None:
        with _lib_lock:
            if _lib is None:
                _lib = _load()
    return _lib
