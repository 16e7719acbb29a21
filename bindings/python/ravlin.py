"""Ravlin from Python: whole messages over TCP or UDP, and compact marshalling.

A thin layer over Ravlin's C interface through ctypes, with no build step. The
library is the file named by the environment variable RAVLIN_LIBRARY, else
the one next to this module, else the one the system finds.

    with ravlin.Manager(accepting=True) as server, ravlin.Manager() as client:
        peer = client.connect("127.0.0.1", server.local_port)
        peer.put(b"hello")
        ...

A manager owns the sockets it hands out: disposing it (leaving its `with`
block) deletes them. Messages go in and come out as bytes. A refused or failed
call raises RavlinError, and so does every argument of the wrong type or out of
range, before anything reaches the library; a message that is simply not there
yet is None.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import math
import os
import socket as _socket
import sys
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

__all__ = [
    "RavlinError", "ErrorReport", "Manager", "Socket", "Type", "set_error_callback",
    "marshal_startup", "error_text", "schema_text", "fingerprint",
]

# Results of the C layer below -1.
_INVALID = -2
_FAILED = -3

ES_MASK, EA_MASK, EO_MASK = 0x7F000000, 0x00FF0000, 0x0000FFFF
ES_NOTE, ES_WARNING, ES_ERROR, ES_CATASTROPHIC, ES_INTERNAL = (
    0x00000000, 0x04000000, 0x08000000, 0x0C000000, 0x10000000)
(EA_INITIALIZATION, EA_ADDRESS, EA_CONNECTION, EA_BUFFER, EA_SESSION, EA_DISPOSE,
 EA_UNKNOWN) = (0x00010000 * i for i in range(1, 8))
(EO_NO_ERROR, EO_UNKNOWN_ERROR, EO_UNSUPPORTED_VERSION, EO_UNSUPPORTED_PLATFORM,
 EO_INVALID_PARAMETERS, EO_BUFFER_FULL, EO_OUT_OF_RESOURCES, EO_BAD_ADDRESS, EO_ALREADY_IN_USE,
 EO_PEER_REFUSED_CONNECTION, EO_PEER_DROPPED_CONNECTION, EO_PEER_TIMED_OUT,
 EO_PEER_VIOLATED_PROTOCOL) = range(13)
RS_CONNECTING, RS_OPEN, RS_CLOSED = range(3)
(RC_NONE, RC_PEER_CLOSED, RC_RESET, RC_TIMED_OUT, RC_CONNECT_FAILED, RC_ERROR, RC_DISPOSED,
 RC_SHUTDOWN) = range(8)
RC_HANDSHAKE_FAILED = 8
KEY_SIZE = 32  # bytes of a sealed session's key
RO_MAX_PENDING, RO_PENDING_TIMEOUT, RO_CONNECT_TIMEOUT, RO_SEND_BACKLOG = 1, 2, 3, 4
RO_IDLE_TIMEOUT, RO_MAX_PEERS = 10, 11
RO_SESSION_PATH_SIZE = 20
RO_SESSION_LANE_WEIGHT0, RO_SESSION_LANE_WEIGHT1, RO_SESSION_LANE_WEIGHT2, \
    RO_SESSION_LANE_WEIGHT3 = 21, 22, 23, 24
RO_SESSION_RECEIVE_WINDOW = 25
# Delivery classes of Socket.put on a session, and the number of its lanes.
RD_RELIABLE_ORDERED, RD_RELIABLE_UNORDERED, RD_UNRELIABLE_SEQUENCED = range(3)
SESSION_LANES = 4


# The major version of the library's ABI, which this module is written against.
_SOVERSION = 0


def _library_names():
    if os.name == "nt":
        return ["ravlin.dll"]
    if sys.platform == "darwin":
        return ["libravlin.dylib", f"libravlin.{_SOVERSION}.dylib"]
    return ["libravlin.so", f"libravlin.so.{_SOVERSION}"]


def _load_library():
    explicit = os.environ.get("RAVLIN_LIBRARY")
    if explicit:
        return ctypes.CDLL(explicit)
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _library_names():
        path = os.path.join(here, name)
        if os.path.exists(path):
            return ctypes.CDLL(path)
    # An installed library: the loader's own search by the versioned name finds the runtime
    # package's file, which needs no development package beside it.
    for name in reversed(_library_names()):
        try:
            return ctypes.CDLL(name)
        except OSError:
            pass
    found = ctypes.util.find_library("ravlin")
    if found:
        return ctypes.CDLL(found)
    raise ImportError("Ravlin's library was not found: set RAVLIN_LIBRARY to its path")


_lib = _load_library()

_c_int, _c_uint, _c_double, _c_char_p, _c_void_p = (
    ctypes.c_int, ctypes.c_uint, ctypes.c_double, ctypes.c_char_p, ctypes.c_void_p)


class _ErrorReportC(ctypes.Structure):
    _fields_ = [("code", _c_int), ("severity", _c_int), ("area", _c_int), ("option", _c_int),
                ("text", _c_char_p), ("system_error", _c_int), ("socket", _c_void_p)]


_ERROR_FN = ctypes.CFUNCTYPE(None, ctypes.POINTER(_ErrorReportC), _c_void_p)
_NOTIFY_FN = ctypes.CFUNCTYPE(None, _c_void_p, _c_void_p)


class _SettingsC(ctypes.Structure):
    _fields_ = [("size", _c_uint), ("version", _c_uint), ("max_message_count", _c_uint),
                ("max_message_size", _c_uint), ("queue_size", _c_uint),
                ("port", ctypes.c_ushort), ("reliable", _c_int), ("accepting", _c_int),
                ("debug", _c_int), ("keep_alive_interval", _c_double),
                ("peer_timeout", _c_double), ("error_callback", _ERROR_FN),
                ("error_user", _c_void_p)]


_ull = ctypes.c_ulonglong


class _SocketInfoC(ctypes.Structure):
    _fields_ = [("size", _c_uint), ("state", _c_int), ("close_reason", _c_int),
                ("messages_queued_in", _c_uint), ("bytes_queued_in", _c_uint),
                ("messages_queued_out", _c_uint), ("bytes_queued_out", _c_uint),
                ("messages_sent", _ull), ("bytes_sent", _ull), ("messages_received", _ull),
                ("bytes_received", _ull), ("keep_alives_sent", _ull),
                ("keep_alives_received", _ull), ("messages_dropped", _ull),
                ("seconds_since_receive", _c_double), ("seconds_since_send", _c_double),
                ("round_trip_time", _c_double), ("round_trip_variance", _c_double),
                ("packets_sent", ctypes.c_longlong), ("packets_lost", ctypes.c_longlong),
                ("packets_retransmitted", ctypes.c_longlong),
                ("congestion_window", ctypes.c_longlong), ("bytes_in_flight", ctypes.c_longlong),
                ("packets_rejected", ctypes.c_longlong)]


class _ManagerInfoC(ctypes.Structure):
    _fields_ = [("size", _c_uint), ("local_port", _c_uint), ("peers", _c_uint),
                ("pending", _c_uint), ("admissions_refused", _ull), ("accept_failures", _ull),
                ("messages_sent", _ull), ("bytes_sent", _ull), ("messages_received", _ull),
                ("bytes_received", _ull)]


def _declare(name, restype, *argtypes):
    function = getattr(_lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


_P = _c_void_p
_PP = ctypes.POINTER(_c_void_p)
_declare("ravlin_last_error", _c_char_p)
_declare("ravlin_error_text", _c_char_p, _c_int)
_declare("ravlin_set_error_callback", _c_int, _ERROR_FN, _P)
_declare("ravlin_settings_init", _c_int, ctypes.POINTER(_SettingsC))
_declare("ravlin_manager_create", _P, ctypes.POINTER(_SettingsC))
_declare("ravlin_manager_create_sessions", _P, ctypes.POINTER(_SettingsC))
_declare("ravlin_manager_dispose", _c_int, _P)
_declare("ravlin_manager_release_thread", _c_int, _P)
_declare("ravlin_manager_poll", _c_int, _P, _c_double, _PP, _c_int)
_declare("ravlin_manager_accept", _c_int, _P, _PP, _c_int)
_declare("ravlin_manager_connect", _c_int, _P, _c_char_p, ctypes.c_ushort, _PP)
_declare("ravlin_manager_connect_nonblocking", _c_int, _P, _c_char_p, ctypes.c_ushort,
         _c_double, _PP)
_declare("ravlin_manager_local_port", _c_int, _P)
_declare("ravlin_manager_wait_handle", _c_int, _P)
_declare("ravlin_manager_next_deadline", _c_double, _P)
_declare("ravlin_manager_set_option", _c_int, _P, _c_int, _c_double)
_declare("ravlin_manager_get_info", _c_int, _P, ctypes.POINTER(_ManagerInfoC))
_declare("ravlin_socket_get_message", _c_int, _P, _P, _c_uint)
_declare("ravlin_socket_put_message", _c_int, _P, _P, _c_uint)
_declare("ravlin_socket_put", _c_int, _P, _P, _c_uint, _c_uint, _c_uint)
_declare("ravlin_socket_can_put", _c_int, _P, _c_uint)
_declare("ravlin_socket_is_closed", _c_int, _P)
_declare("ravlin_socket_address", _c_int, _P, ctypes.POINTER(_c_uint),
         ctypes.POINTER(ctypes.c_ushort))
_declare("ravlin_socket_peer_address", _c_int, _P, ctypes.POINTER(_c_int),
         ctypes.POINTER(ctypes.c_ubyte * 16), ctypes.POINTER(ctypes.c_ushort))
_declare("ravlin_socket_get_info", _c_int, _P, ctypes.POINTER(_SocketInfoC))
_declare("ravlin_socket_set_notify", _c_int, _P, _NOTIFY_FN, _P)
_declare("ravlin_socket_shutdown", _c_int, _P)
_KEY = ctypes.c_ubyte * 32
_declare("ravlin_generate_key_pair", _c_int, _KEY, _KEY)
_declare("ravlin_manager_set_static_key", _c_int, _P, _KEY)
_declare("ravlin_manager_get_static_key", _c_int, _P, _KEY)
_declare("ravlin_manager_pin_server_key", _c_int, _P, _KEY)
_declare("ravlin_socket_peer_key", _c_int, _P, _KEY)
_declare("ravlin_socket_delete", _c_int, _P)
_declare("ravlin_type_create", _P, _c_char_p, _c_uint)
_declare("ravlin_type_add_int", _c_int, _P, _c_char_p, _c_uint, _c_int, _c_int)
_declare("ravlin_type_add_uint", _c_int, _P, _c_char_p, _c_uint, _c_int)
_declare("ravlin_type_add_uint64", _c_int, _P, _c_char_p, _c_uint, _c_int)
_declare("ravlin_type_add_float", _c_int, _P, _c_char_p, _c_uint, ctypes.c_float,
         ctypes.c_float, ctypes.c_float)
_declare("ravlin_type_add_double", _c_int, _P, _c_char_p, _c_uint)
_declare("ravlin_type_add_bool", _c_int, _P, _c_char_p, _c_uint)
_declare("ravlin_type_add_string", _c_int, _P, _c_char_p, _c_uint, _c_uint)
_declare("ravlin_type_add_type", _c_int, _P, _c_char_p, _c_char_p, _c_uint)
class _ElementC(ctypes.Structure):
    _fields_ = [("kind", _c_int), ("min", _c_int), ("max", _c_int), ("bits", _c_int),
                ("fmin", ctypes.c_float), ("fmax", ctypes.c_float),
                ("precision", ctypes.c_float), ("max_len", _c_uint)]


_declare("ravlin_type_add_array", _c_int, _P, _c_char_p, _c_char_p, _c_uint, _c_uint, _c_uint,
         _c_uint)
_declare("ravlin_type_add_array_of", _c_int, _P, ctypes.POINTER(_ElementC), _c_char_p, _c_uint,
         _c_uint, _c_uint, _c_uint)
_declare("ravlin_type_schema_text", _c_int, _P, ctypes.c_char_p, _c_uint)
_declare("ravlin_type_fingerprint", _c_int, _P, ctypes.POINTER(ctypes.c_ulonglong))
_declare("ravlin_marshal_schema_text", _c_int, _c_char_p, ctypes.c_char_p, _c_uint)
_declare("ravlin_marshal_fingerprint", _c_int, _c_char_p, ctypes.POINTER(ctypes.c_ulonglong))
_declare("ravlin_type_register", _c_int, _P, _c_int)
_declare("ravlin_type_delete", _c_int, _P)
_declare("ravlin_marshal_startup", _c_int)
_declare("ravlin_type_max_marshalled_size", _c_int, _P)
_declare("ravlin_type_marshal", _c_int, _P, _P, _P, _c_uint)
_declare("ravlin_type_demarshal", _c_int, _P, _P, _c_uint, _P)


class RavlinError(Exception):
    """A call Ravlin refused or that failed inside it; the text says which and why."""


_INT32 = (-2**31, 2**31 - 1)
_UINT32 = (0, 2**32 - 1)
_UINT64 = (0, 2**64 - 1)
_PORT = (0, 65535)
# The most sockets one poll or accept lists; the array is allocated at this size.
_MAX_LISTED = (0, 65536)


def _integer(what: str, value: Any, bounds: Tuple[int, int]) -> int:
    """`value` if it is an int within bounds (a bool is not an int here), else RavlinError."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise RavlinError(f"{what} must be an integer, not {type(value).__name__} {value!r}")
    if not bounds[0] <= value <= bounds[1]:
        raise RavlinError(f"{what} {value} is out of bounds: [{bounds[0]}-{bounds[1]}]")
    return value


def _real(what: str, value: Any) -> float:
    """`value` as a float if it is an int or float other than NaN, else RavlinError."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise RavlinError(f"{what} must be a number, not {type(value).__name__} {value!r}")
    try:
        number = float(value)
    except OverflowError:
        raise RavlinError(f"{what} {value} is too large for a double") from None
    if math.isnan(number):
        raise RavlinError(f"{what} must be a number, not NaN")
    return number


def _flag(what: str, value: Any) -> bool:
    if isinstance(value, bool) or (isinstance(value, int) and value in (0, 1)):
        return bool(value)
    raise RavlinError(f"{what} must be True or False, not {type(value).__name__} {value!r}")


def _text(what: str, value: Any) -> str:
    if not isinstance(value, str):
        raise RavlinError(f"{what} must be a str, not {type(value).__name__} {value!r}")
    return value


def _callable(what: str, value: Any) -> Any:
    if value is not None and not callable(value):
        raise RavlinError(f"{what} must be callable or None, not {type(value).__name__}")
    return value


def _message(value: Any) -> bytes:
    """The bytes of a bytes-like message; anything else (an int, a str) is refused."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise RavlinError(f"a message must be bytes, bytearray or memoryview, not "
                      f"{type(value).__name__} {value!r}")


def _last_error() -> str:
    return _lib.ravlin_last_error().decode("utf-8", "replace")


def _check(result: int) -> int:
    if result in (_INVALID, _FAILED):
        raise RavlinError(_last_error())
    return result


def _key_of(what: str, data: Any) -> Any:
    """`data` as a key if it is KEY_SIZE bytes, else RavlinError naming `what`."""
    if not isinstance(data, (bytes, bytearray)) or len(data) != KEY_SIZE:
        raise RavlinError(f"{what} must be {KEY_SIZE} bytes, not {type(data).__name__}"
                          f"{f' of {len(data)}' if isinstance(data, (bytes, bytearray)) else ''}")
    return _KEY.from_buffer_copy(bytes(data))


def generate_key_pair() -> Tuple[bytes, bytes]:
    """A fresh key pair for sealed sessions: (public, secret), 32 bytes each."""
    public, secret = _KEY(), _KEY()
    if _check(_lib.ravlin_generate_key_pair(public, secret)) != 1:
        raise RavlinError("ravlin_generate_key_pair: refused")
    return bytes(public), bytes(secret)


def error_text(code: int) -> str:
    """The text of an error code: "<severity> in <area>: <option>"."""
    return _lib.ravlin_error_text(_integer("error_text: code", code, _INT32)).decode(
        "utf-8", "replace")


class ErrorReport:
    """One error report: code and its fields, text, the system's error number, the socket."""

    code: int
    severity: int
    area: int
    option: int
    text: str
    system_error: int
    socket: Optional["Socket"]

    def __init__(self, report: _ErrorReportC) -> None:
        self.code = report.code
        self.severity = report.severity
        self.area = report.area
        self.option = report.option
        self.text = report.text.decode("utf-8", "replace") if report.text else ""
        self.system_error = report.system_error
        self.socket = _sockets.get(report.socket) if report.socket else None

    def __repr__(self) -> str:
        return f"ErrorReport({self.text!r}, system_error={self.system_error})"


def _error_adapter(callback):
    def call(report, _user):
        callback(ErrorReport(report.contents))
    return _ERROR_FN(call)


# The process-wide callback stays referenced while the library may call it.
_global_callback = None


def set_error_callback(callback: Optional[Callable[[ErrorReport], None]]) -> None:
    """Sends every report that no manager's own callback takes to callback(report); None removes it."""
    global _global_callback
    _callable("set_error_callback: callback", callback)
    adapter = _error_adapter(callback) if callback is not None else _ERROR_FN()
    _check(_lib.ravlin_set_error_callback(adapter, None))
    _global_callback = adapter if callback is not None else None


# Every live socket handle's object, so poll and reports give back the same objects.
_sockets = {}


class Socket:
    """One peer. Messages are bytes; closing (or leaving a `with` block) deletes the socket."""

    def __init__(self, manager: "Manager", handle: int) -> None:
        self._manager = manager
        self._handle = handle
        self._notify = None
        self._buffer = None

    def _live(self) -> int:
        if self._handle is None:
            raise RavlinError("the socket was deleted")
        return self._handle

    def get(self) -> Optional[bytes]:
        """The oldest received message as bytes, or None when there is none."""
        if self._buffer is None:
            # No message is longer than the manager's largest.
            self._buffer = ctypes.create_string_buffer(max(self._manager.max_message_size, 1))
        size = len(self._buffer)
        n = _check(_lib.ravlin_socket_get_message(self._live(), self._buffer, size))
        return None if n < 0 else self._buffer.raw[:n]

    def messages(self) -> Iterator[bytes]:
        """Yields every message received so far, empty ones (keep-alives) left out."""
        while True:
            message = self.get()
            if message is None:
                return
            if message:
                yield message

    def put(self, message: bytes, delivery: int = RD_RELIABLE_ORDERED, lane: int = 0) -> bool:
        """Queues the bytes (bytes, bytearray or memoryview) to send; False when the queue
        refuses them. On a session, `delivery` (an RD_* class) and `lane` (0 to
        SESSION_LANES - 1) choose how it travels; other sockets take only the defaults."""
        data = _message(message)
        if delivery == RD_RELIABLE_ORDERED and lane == 0:
            result = _lib.ravlin_socket_put_message(self._live(), data, len(data))
        else:
            result = _lib.ravlin_socket_put(self._live(), data, len(data), delivery, lane)
        return _check(result) == len(data)

    def can_put(self, size: int) -> bool:
        """True when put() of `size` bytes would be taken now."""
        size = _integer("can_put: size", size, _UINT32)
        return _check(_lib.ravlin_socket_can_put(self._live(), size)) == 1

    @property
    def closed(self) -> bool:
        return self._handle is None or _check(_lib.ravlin_socket_is_closed(self._handle)) == 1

    @property
    def address(self) -> Tuple[str, int]:
        """The peer's (address text, port): "127.0.0.1" for IPv4, "::1" for IPv6."""
        family, raw, port = _c_int(), (ctypes.c_ubyte * 16)(), ctypes.c_ushort()
        _check(_lib.ravlin_socket_peer_address(self._live(), ctypes.byref(family),
                                               ctypes.byref(raw), ctypes.byref(port)))
        if family.value == 6:
            return _socket.inet_ntop(_socket.AF_INET6, bytes(raw)), port.value
        return _socket.inet_ntop(_socket.AF_INET, bytes(raw[:4])), port.value

    def info(self) -> Dict[str, Any]:
        """The socket's state and figures as a dict (state, close_reason, messages_sent, ...,
        round_trip_time and the other path figures, -1 where unknown)."""
        info = _SocketInfoC()
        info.size = ctypes.sizeof(info)
        if _check(_lib.ravlin_socket_get_info(self._live(), ctypes.byref(info))) != 1:
            raise RavlinError("ravlin_socket_get_info: refused")
        return {name: getattr(info, name) for name, _ in _SocketInfoC._fields_[1:]}

    def set_notify(self, callback: Optional[Callable[["Socket"], None]]) -> None:
        """Calls callback(socket) after each poll with activity instead of listing it; None removes it."""
        _callable("set_notify: callback", callback)
        adapter = _NOTIFY_FN(lambda _s, _u: callback(self)) if callback else _NOTIFY_FN()
        _check(_lib.ravlin_socket_set_notify(self._live(), adapter, None))
        self._notify = adapter if callback else None

    def peer_key(self) -> Optional[bytes]:
        """The static public key the peer proved in the handshake (bytes), or None."""
        key = _KEY()
        return bytes(key) if _check(_lib.ravlin_socket_peer_key(self._live(), key)) == 1 else None

    def shutdown(self) -> bool:
        """The orderly close: what is queued is sent, then the sending side closes."""
        return _check(_lib.ravlin_socket_shutdown(self._live())) == 1

    def close(self) -> None:
        """Deletes the socket (closing it first); further calls raise RavlinError."""
        if self._handle is not None:
            handle, self._handle = self._handle, None
            _sockets.pop(handle, None)
            self._manager._sockets.discard(self)
            _check(_lib.ravlin_socket_delete(handle))

    def __enter__(self) -> "Socket":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class Manager:
    """A socket manager. Keyword arguments are the settings: reliable (True: TCP),
    accepting, port, debug (False here), max_message_count, max_message_size,
    queue_size, keep_alive_interval, peer_timeout, and on_error, a callable that
    receives this manager's ErrorReports. sessions=True makes a manager of
    sessions over UDP (reliable is then not examined)."""

    def __init__(self, *, reliable: bool = True, accepting: bool = False, port: int = 0,
                 debug: bool = False, max_message_count: int = 0, max_message_size: int = 0,
                 queue_size: int = 0, keep_alive_interval: float = 0.0,
                 peer_timeout: float = 0.0,
                 on_error: Optional[Callable[[ErrorReport], None]] = None,
                 sessions: bool = False) -> None:
        settings = _SettingsC()
        _lib.ravlin_settings_init(ctypes.byref(settings))
        # Checked here: the record's fields would take any int modulo their width.
        settings.reliable = _flag("reliable", reliable)
        settings.accepting = _flag("accepting", accepting)
        settings.debug = _flag("debug", debug)
        settings.port = _integer("port", port, _PORT)
        settings.max_message_count = _integer("max_message_count", max_message_count, _UINT32)
        settings.max_message_size = _integer("max_message_size", max_message_size, _UINT32)
        settings.queue_size = _integer("queue_size", queue_size, _UINT32)
        settings.keep_alive_interval = _real("keep_alive_interval", keep_alive_interval)
        settings.peer_timeout = _real("peer_timeout", peer_timeout)
        _callable("on_error", on_error)
        self._on_error = _error_adapter(on_error) if on_error is not None else None
        if self._on_error is not None:
            settings.error_callback = self._on_error
        create = _lib.ravlin_manager_create_sessions if sessions else _lib.ravlin_manager_create
        handle = create(ctypes.byref(settings))
        if not handle:
            raise RavlinError(_last_error())
        self._handle = handle
        self._sockets = set()
        self.max_message_size = settings.max_message_size

    def _live(self) -> int:
        if self._handle is None:
            raise RavlinError("the manager was disposed")
        return self._handle

    def _wrap(self, handle: int) -> Socket:
        socket = _sockets.get(handle)
        if socket is None:
            socket = Socket(self, handle)
            _sockets[handle] = socket
            self._sockets.add(socket)
        return socket

    def _wrap_all(self, array: Any, n: int) -> List[Socket]:
        return [self._wrap(array[i]) for i in range(n)]

    def poll(self, timeout: float = 0.0, max_active: int = 64) -> List[Socket]:
        """Services every socket for up to `timeout` seconds; returns those with activity
        (at most max_active, 0 to 65536)."""
        timeout = _real("poll: timeout", timeout)
        max_active = _integer("poll: max_active", max_active, _MAX_LISTED)
        array = (_c_void_p * max_active)()
        n = _check(_lib.ravlin_manager_poll(self._live(), timeout, array, max_active))
        if n < 0:
            raise RavlinError("ravlin_manager_poll: the wait failed")
        return self._wrap_all(array, n)

    def accept(self, count: int = 64) -> List[Socket]:
        """The peers taken in since the last call (at most count, 0 to 65536), as new Sockets."""
        count = _integer("accept: count", count, _MAX_LISTED)
        array = (_c_void_p * count)()
        return self._wrap_all(array, _check(_lib.ravlin_manager_accept(self._live(), array, count)))

    def connect(self, host: str, port: int) -> Socket:
        """A connected Socket to host:port; RavlinError when the connect fails."""
        host = _text("connect: host", host)
        port = _integer("connect: port", port, (1, 65535))
        out = _c_void_p()
        r = _check(_lib.ravlin_manager_connect(self._live(), host.encode(), port, ctypes.byref(out)))
        if r != 1:
            raise RavlinError(f"cannot connect to {host}:{port}")
        return self._wrap(out.value)

    def connect_nonblocking(self, host: str, port: int, timeout: float = 0.0) -> Socket:
        """A Socket to host:port at once; over TCP its state is RS_CONNECTING until it opens."""
        host = _text("connect_nonblocking: host", host)
        port = _integer("connect_nonblocking: port", port, (1, 65535))
        timeout = _real("connect_nonblocking: timeout", timeout)
        out = _c_void_p()
        r = _check(_lib.ravlin_manager_connect_nonblocking(self._live(), host.encode(), port,
                                                            timeout, ctypes.byref(out)))
        if r != 1:
            raise RavlinError(f"cannot start a connect to {host}:{port}")
        return self._wrap(out.value)

    @property
    def local_port(self) -> int:
        """The port the manager's own socket is bound to; 0 for none."""
        return _check(_lib.ravlin_manager_local_port(self._live()))

    def fileno(self) -> int:
        """A descriptor that becomes readable when poll(0) would find work, for
        selectors and other event loops; -1 where the platform has none."""
        return _check(_lib.ravlin_manager_wait_handle(self._live()))

    def set_static_key(self, secret: bytes) -> None:
        """Loads the manager's static secret key (32 bytes); RavlinError when refused."""
        if _check(_lib.ravlin_manager_set_static_key(self._live(), _key_of("set_static_key: secret", secret))) != 1:
            raise RavlinError("ravlin_manager_set_static_key: refused")

    def static_key(self) -> Optional[bytes]:
        """The public half of the manager's static key (bytes), or None when none is set."""
        key = _KEY()
        return bytes(key) if _check(_lib.ravlin_manager_get_static_key(self._live(), key)) == 1 else None

    def pin_server_key(self, public: bytes) -> None:
        """Pins the server's public key (32 bytes) on a client's manager."""
        if _check(_lib.ravlin_manager_pin_server_key(self._live(), _key_of("pin_server_key: public", public))) != 1:
            raise RavlinError("ravlin_manager_pin_server_key: refused")

    def release_thread(self) -> None:
        """Unbinds the manager from the thread that polls it, so that another
        thread may use it (a manager belongs to the thread of its first poll)."""
        _check(_lib.ravlin_manager_release_thread(self._live()))

    def next_deadline(self) -> Optional[float]:
        """Seconds until the manager's next keep-alive, time-out or other deadline,
        for the event loop's timer; 0 when one is due, None when none is."""
        seconds = _lib.ravlin_manager_next_deadline(self._live())
        if seconds <= _INVALID:
            _check(int(seconds))
        return None if seconds < 0 else seconds

    def set_option(self, option: int, value: float) -> None:
        """Sets an RO_* option; RavlinError when the value is out of range."""
        option = _integer("set_option: option", option, _INT32)
        value = _real("set_option: value", value)
        if _check(_lib.ravlin_manager_set_option(self._live(), option, value)) != 1:
            raise RavlinError(f"option {option} refused the value {value}")

    def info(self) -> Dict[str, Any]:
        """The manager's figures as a dict (local_port, peers, pending, ...)."""
        info = _ManagerInfoC()
        info.size = ctypes.sizeof(info)
        if _check(_lib.ravlin_manager_get_info(self._live(), ctypes.byref(info))) != 1:
            raise RavlinError("ravlin_manager_get_info: refused")
        return {name: getattr(info, name) for name, _ in _ManagerInfoC._fields_[1:]}

    def dispose(self) -> None:
        """Deletes the manager's sockets and the manager; calling it again does nothing."""
        if self._handle is None:
            return
        for socket in list(self._sockets):
            socket.close()
        handle, self._handle = self._handle, None
        _check(_lib.ravlin_manager_dispose(handle))

    def __enter__(self) -> "Manager":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.dispose()


# Described types by name, so that a member can name another type.
_types: Dict[str, "Type"] = {}

_SCALARS = {
    "int": ctypes.c_int32, "uint": ctypes.c_uint32, "uint64": ctypes.c_uint64,
    "float": ctypes.c_float, "double": ctypes.c_double, "bool": ctypes.c_bool,
}
_KINDS = {"int": 1, "uint": 2, "uint64": 3, "float": 4, "double": 5, "bool": 6, "string": 7}
# What each member kind takes after its name, for the error of a member given wrongly.
_PARAMS = {"int": ("min", "max"), "uint": ("bits",), "uint64": ("bits",),
           "float": ("min", "max", "precision"), "double": (), "bool": (),
           "string": ("max_len",), "type": ("type_name",), "array": ("max_count", "element")}
# The integers a value of each integer kind can hold in memory.
_HOLDS = {"int": _INT32, "uint": _UINT32, "uint64": _UINT64}


def _ctype_of(kind: str, params: Sequence[Any]) -> Any:
    """The ctypes type of one value of a member kind ("int", ..., or a Type's name)."""
    if kind in _SCALARS:
        return _SCALARS[kind]
    if kind == "string":
        return ctypes.c_char * (params[0] + 1)
    if kind in _types:
        return _types[kind].struct
    raise RavlinError(f"unknown member kind or type {kind}")


def _element(element: Any) -> Tuple[str, Tuple[Any, ...]]:
    """(kind, params) of an array's element: a Type's name or a tuple such as ("int", 0, 9)."""
    if isinstance(element, str):
        return element, ()
    if isinstance(element, (tuple, list)) and element and isinstance(element[0], str):
        return element[0], tuple(element[1:])
    raise RavlinError(f"an array element must be a type name or a tuple such as (\"int\", 0, 9), "
                      f"not {element!r}")


def _checked_params(where: str, kind: str, params: Sequence[Any]) -> Tuple[Any, ...]:
    """The parameters of a member or element kind, each of its type and C range."""
    names = _PARAMS.get(kind)
    if names is None:
        return tuple(params)  # a described type's name: no parameters
    if len(params) != len(names):
        raise RavlinError(f"{where}: a {kind} member takes {', '.join(names) or 'nothing'} "
                          f"after its name, not {tuple(params)!r}")
    checked = []
    for name, value in zip(names, params):
        if name in ("min", "max") and kind == "int":
            checked.append(_integer(f"{where}: {name}", value, _INT32))
        elif name == "bits":
            checked.append(_integer(f"{where}: bits", value, _INT32))
        elif name in ("max_len", "max_count"):
            checked.append(_integer(f"{where}: {name}", value, _UINT32))
        elif name in ("min", "max", "precision"):
            checked.append(_real(f"{where}: {name}", value))
        elif name == "type_name":
            checked.append(_text(f"{where}: type_name", value))
        else:
            checked.append(value)
    return tuple(checked)


Member = Tuple[Any, ...]
Value = Dict[str, Any]


class Type:
    """A described structure, marshalled from and to dicts.

    Members are tuples, in marshalling order:
        ("int", name, min, max)             ("uint", name, bits)
        ("uint64", name, bits)              ("float", name, min, max, precision)
        ("double", name)                    ("bool", name)
        ("string", name, max_len)           ("type", name, type_name)
        ("array", name, max_count, element)
    An array's element is a described type's name or a kind with its parameters,
    ("int", 0, 9) or ("string", 8); its value is a list of at most max_count. A
    "type" member names another Type created before. register() makes the type
    known to the library; marshal_startup() then resolves every registered
    type, after which marshal() and demarshal() work. A value is a dict with
    exactly the members' names as keys; a key missing or unknown, or a value of
    the wrong type or out of range, raises RavlinError naming the member.
    """

    name: str
    struct: Any

    def __init__(self, name: str, members: Sequence[Member]) -> None:
        self.name = _text("Type: name", name)
        if isinstance(members, (str, bytes)) or not isinstance(members, (list, tuple)):
            raise RavlinError(f"{name}: members must be a list of tuples, not {members!r}")
        checked = [self._checked_member(member) for member in members]
        fields = []
        for member in checked:
            kind, field = member[0], member[1]
            if kind == "type":
                fields.append((field, _ctype_of(member[2], ())))
            elif kind == "array":
                element_kind, params = _element(member[3])
                fields.append(("_count_" + field, ctypes.c_uint32))
                fields.append((field, _ctype_of(element_kind, params) * member[2]))
            else:
                fields.append((field, _ctype_of(kind, member[2:])))
        self._members = checked
        self._registered = False
        self.struct = type(name.replace(".", "_"), (ctypes.Structure,), {"_fields_": fields})
        handle = _lib.ravlin_type_create(name.encode(), ctypes.sizeof(self.struct))
        if not handle:
            raise RavlinError(_last_error())
        self._handle = handle
        try:
            for member in checked:
                self._add(member)
        except RavlinError:
            _lib.ravlin_type_delete(handle)
            self._handle = None
            raise
        _types[name] = self

    def _checked_member(self, member: Any) -> Member:
        if (not isinstance(member, (tuple, list)) or len(member) < 2
                or not isinstance(member[0], str) or not isinstance(member[1], str)):
            raise RavlinError(f"{self.name}: a member is a tuple (kind, name, ...), not {member!r}")
        kind, field = member[0], member[1]
        if kind not in _PARAMS:
            raise RavlinError(f"unknown member kind {kind}")
        where = f"{self.name}.{field}"
        params = _checked_params(where, kind, member[2:])
        if kind == "array":
            element_kind, element_params = _element(params[1])
            if element_kind in _PARAMS and element_kind not in ("type", "array"):
                element_params = _checked_params(f"{where} element", element_kind,
                                                 element_params)
            elif element_kind not in _types:
                raise RavlinError(f"unknown member kind or type {element_kind}")
            params = (params[0], (element_kind,) + tuple(element_params)
                      if element_kind in _KINDS else element_kind)
        return (kind, field) + tuple(params)

    def _add(self, member: Member) -> None:
        kind, field, params = member[0], member[1], member[2:]
        offset = getattr(self.struct, field).offset
        h, n = self._handle, field.encode()
        if kind == "type":
            _check(_lib.ravlin_type_add_type(h, params[0].encode(), n, offset))
        elif kind == "array":
            max_count, (element_kind, element_params) = params[0], _element(params[1])
            stride = ctypes.sizeof(_ctype_of(element_kind, element_params))
            count = getattr(self.struct, "_count_" + field).offset
            if element_kind in _KINDS:
                e = _ElementC(kind=_KINDS[element_kind])
                if element_kind == "int":
                    e.min, e.max = element_params
                elif element_kind in ("uint", "uint64"):
                    (e.bits,) = element_params
                elif element_kind == "float":
                    e.fmin, e.fmax, e.precision = element_params
                elif element_kind == "string":
                    (e.max_len,) = element_params
                _check(_lib.ravlin_type_add_array_of(h, ctypes.byref(e), n, offset, stride,
                                                     max_count, count))
            else:
                _check(_lib.ravlin_type_add_array(h, element_kind.encode(), n, offset, stride,
                                                  max_count, count))
        else:
            _check(getattr(_lib, "ravlin_type_add_" + kind)(h, n, offset, *params))

    def register(self, id: int = 0) -> "Type":
        """Registers the type under its name (and `id`, 0 for none); its members are then fixed."""
        _check(_lib.ravlin_type_register(self._handle, _integer(f"{self.name}: id", id, _INT32)))
        self._registered = True
        return self

    @property
    def max_size(self) -> int:
        """The largest number of bytes one value marshals to, once resolved."""
        return _check(_lib.ravlin_type_max_marshalled_size(self._handle))

    @property
    def schema_text(self) -> str:
        """The canonical text of the resolved description: what fixes its bytes."""
        n = _check(_lib.ravlin_type_schema_text(self._handle, None, 0))
        text = ctypes.create_string_buffer(n + 1)
        _check(_lib.ravlin_type_schema_text(self._handle, text, n + 1))
        return text.value.decode()

    @property
    def fingerprint(self) -> int:
        """The 64-bit fingerprint of the schema text, equal on every platform."""
        value = ctypes.c_ulonglong()
        _check(_lib.ravlin_type_fingerprint(self._handle, ctypes.byref(value)))
        return value.value

    def _resolved_size(self) -> int:
        """The largest marshalled size; RavlinError when the type cannot be used yet."""
        if not self._registered:
            raise RavlinError(f"{self.name}: the type is not registered: call register(), then "
                              f"marshal_startup(), before marshal() or demarshal()")
        size = self.max_size
        if size == 0:
            raise RavlinError(f"{self.name}: the type is not resolved yet: call "
                              f"marshal_startup() after register(), before marshal() or "
                              f"demarshal()")
        return size

    def _fill(self, struct: Any, values: Any, path: str) -> None:
        if not isinstance(values, Mapping):
            raise RavlinError(f"{path}: the value must be a dict, not {type(values).__name__} "
                              f"{values!r}")
        fields = [member[1] for member in self._members]
        for key in values:
            if key not in fields:
                raise RavlinError(f"{path}: unknown member {key!r} (the members are "
                                  f"{', '.join(fields)})")
        for member in self._members:
            field = member[1]
            if field not in values:
                raise RavlinError(f"{path}: member {field!r} is missing")
            self._fill_member(struct, member, values[field], f"{path}.{field}")

    def _fill_member(self, struct: Any, member: Member, value: Any, path: str) -> None:
        kind, field = member[0], member[1]
        if kind == "type":
            _types[member[2]]._fill(getattr(struct, field), value, path)
        elif kind == "array":
            if isinstance(value, (str, bytes, bytearray, Mapping)) or not isinstance(
                    value, (list, tuple)):
                raise RavlinError(f"{path}: the value must be a list, not "
                                  f"{type(value).__name__} {value!r}")
            if len(value) > member[2]:
                raise RavlinError(f"{path}: {len(value)} elements, at most {member[2]}")
            setattr(struct, "_count_" + field, len(value))
            element_kind, params = _element(member[3])
            array = getattr(struct, field)
            for i, v in enumerate(value):
                where = f"{path}[{i}]"
                if element_kind in _types:
                    _types[element_kind]._fill(array[i], v, where)
                elif element_kind == "string":
                    array[i].value = _string(where, v, params[0])
                else:
                    array[i] = _scalar(where, element_kind, v)
        elif kind == "string":
            setattr(struct, field, _string(path, value, member[2]))
        else:
            setattr(struct, field, _scalar(path, kind, value))

    def _read(self, struct: Any) -> Value:
        values = {}
        for member in self._members:
            kind, field = member[0], member[1]
            value = getattr(struct, field)
            if kind == "type":
                value = _types[member[2]]._read(value)
            elif kind == "string":
                value = value.decode("utf-8", "surrogateescape")
            elif kind == "array":
                element_kind, _ = _element(member[3])
                items = [value[i] for i in range(getattr(struct, "_count_" + field))]
                if element_kind in _types:
                    items = [_types[element_kind]._read(v) for v in items]
                elif element_kind == "string":
                    items = [v.value.decode("utf-8", "surrogateescape") for v in items]
                value = items
            values[field] = value
        return values

    def marshal(self, values: Mapping[str, Any]) -> bytes:
        """The bytes of a value given as a dict with every member's name as a key."""
        size = self._resolved_size()
        struct = self.struct()
        self._fill(struct, values, self.name)
        buffer = ctypes.create_string_buffer(size)
        n = _check(_lib.ravlin_type_marshal(self._handle, ctypes.byref(struct), buffer, size))
        if n == 0:
            raise RavlinError(f"{self.name}: the value does not fit in {size} bytes")
        return buffer.raw[:n]

    def demarshal(self, data: bytes) -> Tuple[Value, int]:
        """(dict, bytes consumed) of the value at the start of `data` (bytes-like)."""
        self._resolved_size()
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise RavlinError(f"{self.name}: demarshal takes bytes, not "
                              f"{type(data).__name__} {data!r}")
        data = bytes(data)
        struct = self.struct()
        n = _check(_lib.ravlin_type_demarshal(self._handle, data, len(data), ctypes.byref(struct)))
        if n == 0:
            raise RavlinError(f"{self.name}: {len(data)} bytes hold no whole value")
        return self._read(struct), n


def _scalar(path: str, kind: str, value: Any) -> Any:
    """A value for a member of an integer, float or bool kind, checked as ctypes does not: it
    would take a float for an int with a TypeError and cut an int too wide for the member."""
    if kind in _HOLDS:
        if isinstance(value, bool) or not isinstance(value, int):
            raise RavlinError(f"{path}: a {kind} member takes an int, not "
                              f"{type(value).__name__} {value!r}")
        low, high = _HOLDS[kind]
        if not low <= value <= high:
            raise RavlinError(f"{path}: {value} does not fit the {kind} member: [{low}-{high}]")
        return value
    if kind in ("float", "double"):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise RavlinError(f"{path}: a {kind} member takes a number, not "
                              f"{type(value).__name__} {value!r}")
        try:
            return float(value)
        except OverflowError:
            raise RavlinError(f"{path}: {value} is too large for a {kind}") from None
    if not isinstance(value, bool):
        raise RavlinError(f"{path}: a bool member takes True or False, not "
                          f"{type(value).__name__} {value!r}")
    return value


def _string(path: str, value: Any, max_len: int) -> bytes:
    if isinstance(value, str):
        data = value.encode("utf-8", "surrogateescape")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        raise RavlinError(f"{path}: a string member takes str or bytes, not "
                          f"{type(value).__name__} {value!r}")
    if len(data) > max_len:
        raise RavlinError(f"{path}: {len(data)} bytes, at most {max_len}")
    # The library reads the member as a zero-terminated C string.
    if b"\0" in data:
        raise RavlinError(f"{path}: a zero byte cannot travel in a string member")
    return data


def schema_text(type_name: str) -> str:
    """The schema text of any type registered under `type_name`, in C, C++ or Python."""
    name = _text("schema_text: type_name", type_name).encode()
    n = _check(_lib.ravlin_marshal_schema_text(name, None, 0))
    text = ctypes.create_string_buffer(n + 1)
    _check(_lib.ravlin_marshal_schema_text(name, text, n + 1))
    return text.value.decode()


def fingerprint(type_name: str) -> int:
    """The fingerprint of any type registered under `type_name`."""
    name = _text("fingerprint: type_name", type_name).encode()
    value = ctypes.c_ulonglong()
    _check(_lib.ravlin_marshal_fingerprint(name, ctypes.byref(value)))
    return value.value


def marshal_startup() -> None:
    """Resolves every registered type; RavlinError says what could not be resolved."""
    _check(_lib.ravlin_marshal_startup())
