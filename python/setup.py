"""Installs the quindle package together with a copy of the library built in this tree.

    pip install ./python          # from the repository root, after building the library

The library is taken from $QUINDLE_LIBRARY, else <repo>/build/lib/libquindle-seeded.so (else
libquindle.so, which has no seeds); the presets from $QUINDLE_PRESETS, else <repo>/presets; the
parameter metadata from <repo>/common/parameters.tsv; the medium library (optional: presets with
@medium-rate or @codec need it) from $QUINDLE_MEDIUM_LIBRARY, else
<repo>/build/lib/libquindle-medium.so, where it exists; the multi-clip engine (optional: batches
render faster with it) from $QUINDLE_BATCH_LIBRARY, else libquindle-batch.so beside the library,
where it exists. All are copied into the package
(quindle/_data/), so the installed package works on its own. There is deliberately no
pyproject.toml: without one, Debian's pip builds with the installed setuptools instead of
fetching a build environment, so this works offline (newer pips need --no-build-isolation for
the same).
"""

from __future__ import annotations

import os
import re
import shutil
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = Path(__file__).resolve().parent
REPO = HERE.parent


LIBRARY_NAMES = ("libquindle-seeded.so", "libquindle.so")  # the seeded one preferred


def _library() -> Path:
    env = os.environ.get("QUINDLE_LIBRARY")
    if env:
        path = Path(env)
    else:
        built = [REPO / "build" / "lib" / name for name in LIBRARY_NAMES]
        path = next((p for p in built if p.is_file()), built[0])
    if not path.is_file():
        where = ""
        if env and not path.is_absolute():
            where = " (pip runs this from python/: give an absolute path)"
        raise SystemExit(
            f"quindle: {path} not found{where}; build the library first (make build), or set "
            "QUINDLE_LIBRARY=/path/to/libquindle-seeded.so"
        )
    return path


def _medium_library() -> Path | None:
    env = os.environ.get("QUINDLE_MEDIUM_LIBRARY")
    path = Path(env) if env else REPO / "build" / "lib" / "libquindle-medium.so"
    if env and not path.is_file():
        raise SystemExit(f"quindle: QUINDLE_MEDIUM_LIBRARY={env}: no such file")
    return path if path.is_file() else None


def _batch_library(library: Path) -> Path | None:
    env = os.environ.get("QUINDLE_BATCH_LIBRARY")
    path = Path(env) if env else library.parent / "libquindle-batch.so"
    if env and not path.is_file():
        raise SystemExit(f"quindle: QUINDLE_BATCH_LIBRARY={env}: no such file")
    return path if path.is_file() else None


def _presets() -> Path:
    env = os.environ.get("QUINDLE_PRESETS")
    return Path(env) if env else REPO / "presets"


class BuildWithLibrary(build_py):
    """Copies the library, the presets and the parameter metadata into the built package."""

    def run(self):
        super().run()
        data = Path(self.build_lib) / "quindle" / "_data"
        if data.exists():
            shutil.rmtree(data)  # a stale copy from an earlier build must not linger
        (data / "presets").mkdir(parents=True)
        library = _library()
        # A versioned file (libquindle-seeded.so.1.0.0) is installed under its plain name.
        name = re.sub(r"\.so(\.[0-9]+)*$", ".so", library.name)
        name = name if name in LIBRARY_NAMES else "libquindle.so"
        shutil.copyfile(library, data / name)
        medium = _medium_library()
        if medium is not None:
            shutil.copyfile(medium, data / "libquindle-medium.so")
        engine = _batch_library(library)
        if engine is not None:  # found beside the library, as the package looks for it
            shutil.copyfile(engine, data / "libquindle-batch.so")
        shutil.copyfile(REPO / "common" / "parameters.tsv", data / "parameters.tsv")
        presets = _presets()
        if presets.is_dir():
            for f in sorted(presets.glob("*.preset")):
                shutil.copyfile(f, data / "presets" / f.name)


class BinaryDistribution(Distribution):
    """The package carries a native library: build a platform wheel."""

    def has_ext_modules(self):
        return True


setup(
    name="quindle",
    version="1.0",
    description="The Quindle voice degradation effect for numpy audio (speech-data augmentation)",
    long_description=(HERE / "README.md").read_text(encoding="utf-8"),
    long_description_content_type="text/markdown",
    packages=["quindle"],
    python_requires=">=3.9",
    install_requires=["numpy"],
    cmdclass={"build_py": BuildWithLibrary},
    distclass=BinaryDistribution,
    zip_safe=False,
)
