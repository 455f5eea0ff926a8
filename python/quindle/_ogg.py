"""An Ogg file's stream serial from its content, as `quindle render` sets it.

libsndfile draws the serial of the stream it writes at random, so the same audio would give other
bytes on every run. The serial is replaced by FNV-1a over every page with its serial and CRC left
out, folded to 32 bits, and each page's CRC is computed again: the same stream, the same bytes.
"""

from __future__ import annotations

import struct

# A page: "OggS", version, flags, granule position (8), serial (4), sequence (4), CRC (4), the
# segment count and table, then the body.
_HEADER = 27
_SERIAL_AT = 14
_CRC_AT = 22
_MASK64 = (1 << 64) - 1
_FNV_OFFSET = 0xCBF29CE484222325
_FNV_PRIME = 0x100000001B3


def _crc_table() -> tuple[int, ...]:
    # Ogg's CRC-32: polynomial 0x04C11DB7, not reflected, initial value 0, no final xor.
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7 if r & 0x80000000 else r << 1) & 0xFFFFFFFF
        table.append(r)
    return tuple(table)


_CRC = _crc_table()


def crc(data) -> int:
    c = 0
    for b in data:
        c = ((c << 8) & 0xFFFFFFFF) ^ _CRC[(c >> 24) ^ b]
    return c


def pages(data) -> list[tuple[int, int]]:
    """(offset, length) of every page of data, in order; a ValueError where data is not a
    sequence of whole pages."""
    found = []
    at, end = 0, len(data)
    while at < end:
        if end - at < _HEADER:
            raise ValueError("cannot finish the Ogg stream: a page is cut short")
        if data[at:at + 4] != b"OggS":
            raise ValueError(f"cannot finish the Ogg stream: no page at byte {at}")
        segments = data[at + 26]
        table = data[at + _HEADER:at + _HEADER + segments]
        size = _HEADER + segments + sum(table)
        if len(table) < segments or end - at < size:
            raise ValueError("cannot finish the Ogg stream: a page is cut short")
        found.append((at, size))
        at += size
    return found


def serial_from_content(data: bytearray) -> int:
    """Sets the serial of every page of the one logical stream in data (an Ogg file's bytes)
    to one derived from the pages, recomputes their CRCs, and returns the serial."""
    found = pages(data)
    if not found:
        raise ValueError("cannot finish the Ogg stream: no pages")
    first = data[_SERIAL_AT:_SERIAL_AT + 4]
    h = _FNV_OFFSET
    for at, size in found:
        if data[at + _SERIAL_AT:at + _SERIAL_AT + 4] != first:
            raise ValueError("cannot finish the Ogg stream: more than one logical stream")
        for part in (data[at:at + _SERIAL_AT], data[at + _SERIAL_AT + 4:at + _CRC_AT],
                     data[at + _CRC_AT + 4:at + size]):
            for b in part:
                h = ((h ^ b) * _FNV_PRIME) & _MASK64
    serial = (h ^ (h >> 32)) & 0xFFFFFFFF
    for at, size in found:
        struct.pack_into("<I", data, at + _SERIAL_AT, serial)
        struct.pack_into("<I", data, at + _CRC_AT, 0)
        struct.pack_into("<I", data, at + _CRC_AT, crc(data[at:at + size]))
    return serial


def set_serial_from_content(f) -> int:
    """serial_from_content on the file object f (readable, writable, seekable), in place."""
    f.seek(0)
    data = bytearray(f.read())
    serial = serial_from_content(data)
    f.seek(0)
    f.write(data)
    f.flush()
    return serial
