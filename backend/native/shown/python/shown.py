"""A user's text in a message, as every program of the house shows it: the Python face of the
C++ library `shown` (backend/native/shown), the same rule to the byte.

File names, arguments and the texts of documents and of the environment come from outside, may
hold any byte but NUL, and are printed on a terminal or into a log read line by line. A newline
would split a message, an escape character would drive the terminal, and a character that
reorders the line would show a name as another ("clip", U+202E, "vaw.exe" reads as a .wav).

- `quoted(text)`: the text between double quotes, with '"' and '\\' escaped by a backslash, \\n
  \\r \\t \\0 by name, the other control characters (U+0000 to U+001F, U+007F, U+0080 to U+009F),
  the line and paragraph separators (U+2028, U+2029) and every format character (Unicode category
  Cf: the bidi controls, the zero-width spaces and joiners, the soft hyphen, the tags...) as
  \\u{hex}, and each byte that is not part of a UTF-8 sequence as \\x{hex}.
- `name(text)`: the text as it stands when it is printable (not empty, UTF-8, nothing `quoted`
  escapes as \\u{hex}) and does not start with a double quote, else `quoted(text)`.

A text is bytes, a str or a path (any other object: its str()). A str is shown as the bytes the system gets for it: a byte that
was not UTF-8 (held as a lone surrogate U+DC80 to U+DCFF, as os.fsdecode leaves it) is that byte
again, and any other lone surrogate is its three UTF-8 bytes, which no UTF-8 reader takes.

- `user(uid)`: a user of the system as a message names one, "nobody (uid 65534)", the user
  database's name shown as `name` shows it; "uid 1234" for a uid the database does not know.
  `user_name(uid)`: that name alone, None for such a uid.

Used by the scripts, the stand-in service modules and the build's own scripts; linked into the
package tree as `vontra_ko.shown`."""

from __future__ import annotations

import os
import pwd
from typing import Union

Text = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The format characters (general category Cf) of Unicode 15.1, inclusive ranges: the same list
# as the C++ library's (src/format_characters.inc), whatever Unicode this Python knows.
FORMAT_CHARACTERS = (
    (0x00AD, 0x00AD), (0x0600, 0x0605), (0x061C, 0x061C), (0x06DD, 0x06DD), (0x070F, 0x070F),
    (0x0890, 0x0891), (0x08E2, 0x08E2), (0x180E, 0x180E), (0x200B, 0x200F), (0x202A, 0x202E),
    (0x2060, 0x2064), (0x2066, 0x206F), (0xFEFF, 0xFEFF), (0xFFF9, 0xFFFB), (0x110BD, 0x110BD),
    (0x110CD, 0x110CD), (0x13430, 0x1343F), (0x1BCA0, 0x1BCA3), (0x1D173, 0x1D17A), (0xE0001, 0xE0001),
    (0xE0020, 0xE007F),
)
_FORMAT = frozenset(cp for first, last in FORMAT_CHARACTERS for cp in range(first, last + 1))
_NAMED = {0x22: '\\"', 0x5C: "\\\\", 0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t", 0x00: "\\0"}


def _escaped(cp: int) -> bool:
    """Whether a message escapes the character: a control character, a line or paragraph
    separator, or a format character."""
    return cp < 0x20 or 0x7F <= cp < 0xA0 or cp in (0x2028, 0x2029) or cp in _FORMAT


def _bytes(text: Text) -> bytes:
    text = os.fspath(text) if isinstance(text, (str, bytes, os.PathLike)) else str(text)
    if isinstance(text, bytes):
        return text
    try:
        return text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        # A lone surrogate that no byte left behind: as its UTF-8 form.
        return b"".join(c.encode("utf-8", "surrogateescape" if 0xDC80 <= ord(c) <= 0xDCFF else "surrogatepass")
                        for c in text)


def _sequence_at(data: bytes, i: int) -> int:
    """The length of the UTF-8 sequence that starts at `i`, 0 when the byte there starts none."""
    c = data[i]
    n = 1 if c < 0x80 else 0 if c < 0xC2 else 2 if c < 0xE0 else 3 if c < 0xF0 else 4 if c < 0xF5 else 0
    if n == 0 or len(data) - i < n:
        return 0
    try:
        data[i:i + n].decode("utf-8")
    except UnicodeDecodeError:
        return 0
    return n


def _characters(data: bytes):
    """(code point or None for a stray byte, the bytes) of each character of `data`."""
    i = 0
    while i < len(data):
        n = _sequence_at(data, i)
        if n == 0:
            yield None, data[i:i + 1]
            i += 1
        else:
            yield ord(data[i:i + n].decode("utf-8")), data[i:i + n]
            i += n


def quoted(text: Text) -> str:
    """`text` between double quotes, every character a message would not show as itself escaped:
    '"' and '\\' by a backslash, \\n \\r \\t \\0 by name, the other control characters, the
    separators and the format characters as \\u{hex}, and each byte that is not UTF-8 as \\x{hex}."""
    out = ['"']
    for cp, raw in _characters(_bytes(text)):
        if cp is None:
            out.append(f"\\x{{{raw[0]:02x}}}")
        elif cp in _NAMED:
            out.append(_NAMED[cp])
        elif _escaped(cp):
            out.append(f"\\u{{{cp:x}}}")
        else:
            out.append(raw.decode("utf-8"))
    out.append('"')
    return "".join(out)


def name(text: Text) -> str:
    """A file name, an argument or an outside text as a message shows it: as it stands when it is
    printable and does not start with a double quote, else `quoted(text)`; an empty one as ""."""
    data = _bytes(text)
    printable = data[:1] not in (b"", b'"') and all(cp is not None and not _escaped(cp) for cp, _ in _characters(data))
    return data.decode("utf-8") if printable else quoted(data)


def user_name(uid: int) -> str | None:
    """The user database's name of `uid` as a message shows it; None when the database does not
    know the uid."""
    try:
        entry = pwd.getpwuid(uid)
    except KeyError:
        return None
    return name(entry.pw_name)


def user(uid: int) -> str:
    """A user of the system as a message names one: "nobody (uid 65534)", the database's name
    shown as `name` shows it (it may hold any byte but ':' and a newline); "uid 1234" for a uid
    the database does not know."""
    known = user_name(uid)
    return f"uid {uid}" if known is None else f"{known} (uid {uid})"
