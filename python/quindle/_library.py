"""Finding the library and loading private copies of it.

The binding prefers libquindle-seeded.so (the eight entry points plus tesk_mod_set_seed, the same
output when no seed is set) and falls back to libquindle.so, which has the fixed noise sequence
only: with it, a seed other than 0 is refused.

The module keeps all its state in the statics of one loaded copy, so every Effect needs a copy
of its own. glibc hands back the copy already loaded for a file it has seen (same name, or same
device and inode), so each copy is loaded from a fresh anonymous file (memfd) holding the
library's bytes. The library is linked with -Bsymbolic, so a copy's code always binds to its own
statics, never to another copy's.

Copies are never unloaded: a finished Effect returns its copy to a pool and the next Effect
re-initialises it. That keeps each copy's /proc/self/fd/N name alive and unique (a reused fd
number must never name an old copy) and makes a new Effect cheap.
"""

from __future__ import annotations

import ctypes
import os
import sys
import tempfile
import threading
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path

ENV_LIBRARY = "QUINDLE_LIBRARY"

PACKAGE_DIR = Path(__file__).resolve().parent
# In a source checkout the package sits in <repo>/python/quindle.
REPO_DIR = PACKAGE_DIR.parent.parent
INSTALLED_DIR = PACKAGE_DIR / "_data"
# Preferred first: the seeded library gives the same output as the plain one unless seeded.
LIBRARY_NAMES = ("libquindle-seeded.so", "libquindle.so")


def _in_source_tree() -> bool:
    return (REPO_DIR / "include" / "quindle.h").is_file()


def find_library(env: str, names: Sequence[str]) -> Path:
    """$env, else the build tree, else the copy installed in the package; in each place the
    first of names that is there."""
    given = os.environ.get(env)
    if given:
        path = Path(given)
        if not path.is_file():
            raise FileNotFoundError(f"{env}={given}: no such file")
        return path
    folders = [REPO_DIR / "build" / "lib"] if _in_source_tree() else []
    folders.append(INSTALLED_DIR)
    looked = [folder / name for folder in folders for name in names]
    for path in looked:
        if path.is_file():
            return path
    raise FileNotFoundError(
        f"{names[0]} not found (looked at " + ", ".join(str(p) for p in looked) + ")"
    )


def library_path() -> Path:
    """The library in use: $QUINDLE_LIBRARY, else the build tree, else the installed copy; in
    each place libquindle-seeded.so before libquindle.so."""
    try:
        return find_library(ENV_LIBRARY, LIBRARY_NAMES)
    except FileNotFoundError as e:
        if os.environ.get(ENV_LIBRARY):
            raise
        raise FileNotFoundError(
            f"{e}; build the library or set {ENV_LIBRARY}=/path/to/libquindle-seeded.so"
        ) from None


class _Info(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char * 64),
        ("author", ctypes.c_char * 64),
        ("version", ctypes.c_char * 16),
        ("abi_word", ctypes.c_int32),
    ]


class _ParamInfo(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char * 32),
        ("min", ctypes.c_float),
        ("max", ctypes.c_float),
        ("default", ctypes.c_float),
    ]


assert ctypes.sizeof(_Info) == 148 and ctypes.sizeof(_ParamInfo) == 44


@dataclass(frozen=True)
class ParamSpec:
    index: int
    name: str
    min: float
    max: float
    default: float


def _open_private(image: bytes) -> tuple[str, int]:
    """A new file holding image, as (path to dlopen, fd to keep open)."""
    try:
        fd = os.memfd_create("libquindle.so", os.MFD_CLOEXEC)
    except (AttributeError, OSError):
        fd = -1
    if fd >= 0:
        path = f"/proc/self/fd/{fd}"
        if os.path.exists(path):
            _write_all(fd, image)
            return path, fd
        os.close(fd)
    # No memfd or no /proc: a uniquely named temporary file, removed once loaded.
    fd, path = tempfile.mkstemp(prefix="libquindle-", suffix=".so")
    _write_all(fd, image)
    return path, fd


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


_SIGNATURES = {
    "tesk_mod_get_info": (None, [ctypes.POINTER(_Info)]),
    "tesk_mod_init": (ctypes.c_int32, [ctypes.c_double, ctypes.c_int32]),
    "tesk_mod_shutdown": (None, []),
    "tesk_mod_process": (None, [ctypes.c_void_p, ctypes.c_int32]),
    "tesk_mod_set_param": (None, [ctypes.c_int32, ctypes.c_float]),
    "tesk_mod_get_param": (ctypes.c_float, [ctypes.c_int32]),
    "tesk_mod_get_param_count": (ctypes.c_int32, []),
    "tesk_mod_get_param_info": (None, [ctypes.c_int32, ctypes.POINTER(_ParamInfo)]),
}


class Copy:
    """One private loaded copy of the library, that is one instance of the effect.

    ctypes.CDLL releases the GIL around every call, so copies run in parallel in threads.
    """

    def __init__(self, source: Path, image: bytes):
        self.source = source
        path, fd = _open_private(image)
        try:
            dll = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
        except OSError as e:
            os.close(fd)
            raise OSError(f"cannot load a copy of {source}: {e}") from None
        finally:
            if not path.startswith("/proc/"):
                os.unlink(path)
        self._fd = fd
        self._dll = dll
        for name, (restype, argtypes) in _SIGNATURES.items():
            try:
                fn = getattr(dll, name)
            except AttributeError:
                raise OSError(f"{source} lacks the entry point {name}") from None
            fn.restype = restype
            fn.argtypes = argtypes
        self.init = dll.tesk_mod_init
        self.shutdown = dll.tesk_mod_shutdown
        self.process = dll.tesk_mod_process
        self.set_param = dll.tesk_mod_set_param
        self.get_param = dll.tesk_mod_get_param
        try:
            self.set_seed = dll.tesk_mod_set_seed  # libquindle-seeded.so only
        except AttributeError:
            self.set_seed = None
        else:
            self.set_seed.restype = None
            self.set_seed.argtypes = [ctypes.c_uint64]

    def info(self) -> dict:
        rec = _Info()
        self._dll.tesk_mod_get_info(ctypes.byref(rec))
        return {
            "name": rec.name.decode(),
            "author": rec.author.decode(),
            "version": rec.version.decode(),
            "abi_word": rec.abi_word,
        }

    def table(self) -> tuple[ParamSpec, ...]:
        specs = []
        for i in range(self._dll.tesk_mod_get_param_count()):
            rec = _ParamInfo()
            self._dll.tesk_mod_get_param_info(i, ctypes.byref(rec))
            specs.append(ParamSpec(i, rec.name.decode(), rec.min, rec.max, rec.default))
        return tuple(specs)


class _Pool:
    def __init__(self, source: Path):
        self.source = source
        self.image = source.read_bytes()
        self.free: list[Copy] = []
        probe = Copy(source, self.image)
        info = probe.info()
        if info["abi_word"] != 1:
            raise OSError(f"{source}: unsupported ABI word {info['abi_word']} (expected 1)")
        self.info = info
        self.table = probe.table()
        self.seeded = probe.set_seed is not None
        self.free.append(probe)


def new_locks_after_fork(holders: Callable[[], Iterable[object]], attr: str = "_lock") -> None:
    """Gives attr of every object holders() returns (a module, an Effect) a new lock in the child
    of a fork: a lock that another thread held at the fork would never be released there."""

    def renew() -> None:
        for holder in holders():
            setattr(holder, attr, threading.Lock())

    os.register_at_fork(after_in_child=renew)


_pools: dict[str, _Pool] = {}
_lock = threading.Lock()
new_locks_after_fork(lambda: (sys.modules[__name__],))


def pool() -> _Pool:
    """The pool for the library in use (loaded on first use)."""
    source = library_path().resolve()
    key = str(source)
    with _lock:
        p = _pools.get(key)
        if p is None:
            p = _pools[key] = _Pool(source)
        return p


def acquire() -> tuple[_Pool, Copy]:
    p = pool()
    with _lock:
        if p.free:
            return p, p.free.pop()
    return p, Copy(p.source, p.image)


def release(p: _Pool, copy: Copy) -> None:
    copy.shutdown()
    with _lock:
        p.free.append(copy)
