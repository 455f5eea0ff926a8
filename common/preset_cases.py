"""The shared table of preset cases (preset_cases.tsv; its rules in README.md) for the Python
tests: the binding's reader (python/tests) and the LV2 generator (lv2/tests) run every case, as
common/tests/preset_test.cpp runs them against the C++ reader.

    import preset_cases                  # with common/ on sys.path
    for case in preset_cases.read():
        case.text, case.errors, case.values, case.host, case.description

A malformed table (a bad escape, an unknown kind, a name used twice) raises ValueError naming
the line, so a typo in the table cannot pass as a case that expects nothing.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

TABLE = Path(__file__).resolve().with_name("preset_cases.tsv")
KINDS = ("error", "ok", "warn", "warning", "host", "description")
_ESCAPES = {"n": b"\n", "r": b"\r", "t": b"\t", "\\": b"\\"}


def unescape(text: str) -> bytes:
    """The bytes of a case's TEXT field: \\n \\r \\t \\\\ and \\xHH (one byte) resolved."""
    out, k = bytearray(), 0
    while k < len(text):
        c = text[k]
        if c != "\\":
            out += c.encode("utf-8")
            k += 1
            continue
        e = text[k + 1 : k + 2]
        if e == "x":
            digits = text[k + 2 : k + 4]
            if len(digits) != 2 or any(d not in "0123456789abcdefABCDEF" for d in digits):
                raise ValueError(f"\\x needs two hex digits, found {text[k:k + 4]!r}")
            out.append(int(digits, 16))
            k += 4
        elif e in _ESCAPES:
            out += _ESCAPES[e]
            k += 2
        else:
            raise ValueError(f"unknown escape {text[k:k + 2]!r}")
    return bytes(out)


@dataclass(frozen=True)
class Case:
    """One line of the table: its name, the file's bytes and the (kind, argument) expectations
    in table order."""

    line: int
    name: str
    text: bytes
    expect: tuple[tuple[str, str], ...]

    def of(self, kind: str) -> list[str]:
        return [arg for k, arg in self.expect if k == kind]

    @property
    def errors(self) -> list[str]:
        """Substrings of the one error the file must give; empty: it must be read."""
        return self.of("error")

    @property
    def values(self) -> list[tuple[str, str, bool]]:
        """(display name, value text, clamped with a warning) of the ok and warn entries, in
        file order: exactly the values the preset gives."""
        return [(a.partition("=")[0], a.partition("=")[2], k == "warn")
                for k, a in self.expect if k in ("ok", "warn")]

    @property
    def warnings(self) -> list[str]:
        """Substrings some warning must hold."""
        return self.of("warning")

    @property
    def host(self) -> list[tuple[str, str]]:
        """(canonical key, canonical value) of the host settings, in order."""
        return [tuple(a.split("=", 1)) for a in self.of("host")]

    @property
    def description(self) -> str:
        found = self.of("description")
        return found[0] if found else ""


def read(path: Path | str = TABLE) -> list[Case]:
    """Every case of the table, in order."""
    cases: list[Case] = []
    names: dict[str, int] = {}
    with open(path, encoding="utf-8", newline="") as f:
        for number, line in enumerate(f, start=1):
            line = line.rstrip("\r\n")
            if not line.strip() or line.startswith("#"):
                continue
            try:
                fields = line.split("\t")
                if len(fields) < 2:
                    raise ValueError("expected NAME<TAB>TEXT<TAB>EXPECTATION...")
                name, text, *entries = fields
                if name in names:
                    raise ValueError(f"case {name!r} is already on line {names[name]}")
                names[name] = number
                expect = []
                for entry in entries:
                    kind, _, arg = entry.partition(" ")
                    if kind not in KINDS:
                        raise ValueError(f"unknown kind {kind!r} (known: {', '.join(KINDS)})")
                    if kind in ("ok", "warn", "host") and "=" not in arg:
                        raise ValueError(f"{kind} needs NAME=VALUE, found {arg!r}")
                    expect.append((kind, arg))
                cases.append(Case(number, name, unescape(text), tuple(expect)))
            except ValueError as e:
                raise ValueError(f"{path}:{number}: {e}") from None
    return cases
