"""The Python face of shown against the C++ library: one table of texts fed to both, and any
bytes or str, each shown the same to the byte."""
import os
import pwd
import re
import unicodedata
from pathlib import Path

import pytest
from hypothesis import given, strategies as st

import _pykit_probe as kit
from vontra_ko import shown

ROOT = Path(__file__).resolve().parents[4]


def system_bytes(text):
    """The bytes the system gets for a text: a str's surrogate-escaped bytes as they were, any
    other lone surrogate as its UTF-8 form."""
    if isinstance(text, bytes):
        return text
    return b"".join(c.encode("utf-8", "surrogateescape" if 0xDC80 <= ord(c) <= 0xDCFF else "surrogatepass")
                    for c in os.fspath(text))


# (text, as a message shows it)
CASES = [
    ("clip.mp4", "clip.mp4"),
    ('My Projects/Bob\'s Müsik, take "2"\\a.wav', 'My Projects/Bob\'s Müsik, take "2"\\a.wav'),
    ("-i.wav", "-i.wav"),
    ("\u00a0nbsp", "\u00a0nbsp"),
    # The neighbours of the escaped characters: a hair space, a hyphen, unassigned places, an
    # Arabic semicolon, a combining mark, and an emoji.
    ("\u200a\u2010\u2065\u061b\u0301\U0001f600\U000e0080", "\u200a\u2010\u2065\u061b\u0301\U0001f600\U000e0080"),
    # A line or paragraph separator splits the message for a reader that honours it; so does
    # NEL, a C1 control.
    ("a\u2028b\u2029c\x85d", r'"a\u{2028}b\u{2029}c\u{85}d"'),
    # Every format character: invisible, it hides a difference between two names (zero-width
    # space, joiners, word joiner, byte order mark, soft hyphen, a tag, a hieroglyph control
    # newer than some Unicode tables).
    ("a\u200bb\u200c\u200d\u2060\ufeff\u00ad", r'"a\u{200b}b\u{200c}\u{200d}\u{2060}\u{feff}\u{ad}"'),
    ("\u0600\u206a\U000e0041\U0001343f", r'"\u{600}\u{206a}\u{e0041}\u{1343f}"'),
    ("", '""'),
    ("a\nb.wav", r'"a\nb.wav"'),
    ("a\rb\tc", r'"a\rb\tc"'),
    ("\x1b[2J.wav", r'"\u{1b}[2J.wav"'),
    ("del\x7f", r'"del\u{7f}"'),
    ("csi\x9b31m", r'"csi\u{9b}31m"'),
    ("clip\u202evaw.exe", r'"clip\u{202e}vaw.exe"'),
    ("\u202a\u202b\u202c\u202d", r'"\u{202a}\u{202b}\u{202c}\u{202d}"'),
    ("\u2066\u2067\u2068\u2069", r'"\u{2066}\u{2067}\u{2068}\u{2069}"'),
    ("a\u200e\u200f\u061c.wav", r'"a\u{200e}\u{200f}\u{61c}.wav"'),
    (b"bad\xff.wav", r'"bad\x{ff}.wav"'),
    ("bad\udcff.wav", r'"bad\x{ff}.wav"'),           # a byte os.fsdecode could not read
    (b"cut\xc3", r'"cut\x{c3}"'),
    (b"over\xc0\xaf", r'"over\x{c0}\x{af}"'),
    (b"sur\xed\xa0\x80", r'"sur\x{ed}\x{a0}\x{80}"'),
    ("sur\ud800", r'"sur\x{ed}\x{a0}\x{80}"'),        # a lone surrogate from a document
    (b"big\xf4\x90\x80\x80", r'"big\x{f4}\x{90}\x{80}\x{80}"'),
    ('q"\n\\', r'"q\"\n\\"'),
    ('"a\\nb.wav"', r'"\"a\\nb.wav\""'),
    ('"', r'"\""'),
    ("nul\0x", r'"nul\0x"'),
    (Path("/tmp/x\ny"), r'"/tmp/x\ny"'),
    (Path("/tmp/ok"), "/tmp/ok"),
]


@pytest.mark.parametrize("text, expected", CASES, ids=[repr(c[0]) for c in CASES])
def test_both_faces_show_each_text_alike(text, expected):
    assert shown.name(text) == expected
    assert kit.shown_name(system_bytes(text)) == expected.encode()
    assert shown.quoted(text).encode() == kit.shown_quoted(system_bytes(text))


def test_every_format_character_is_escaped_alike():
    """One rule in both faces: the C++ list and the Python one are the same, and they hold every
    format character this Python's Unicode knows."""
    listed = re.findall(r"\{(0x[0-9a-f]+), (0x[0-9a-f]+)\}", (ROOT / "backend/native/shown/src/format_characters.inc").read_text())
    assert [(int(a, 16), int(b, 16)) for a, b in listed] == list(shown.FORMAT_CHARACTERS)
    known = [cp for cp in range(0x110000) if unicodedata.category(chr(cp)) == "Cf"]
    for cp in known:
        text = f"x{chr(cp)}"
        assert shown.name(text) == f'"x\\u{{{cp:x}}}"', hex(cp)
        assert kit.shown_name(text.encode()) == shown.name(text).encode(), hex(cp)


any_str = st.text(st.characters(blacklist_categories=()), max_size=12)  # lone surrogates too
likely = st.sampled_from([b"\x1b", b"\n", b'"', b"\\", b"\xc2\x9b", b"\xe2\x80\xae", b"\xd8\x9c", b"\xff", b"\xc3",
                          b"\xed\xa0\x80", b"\xf0\x9f\x98\x80", b"a", b"\xe2\x81\xa9", b"\x00",
                          b"\xe2\x80\xa8", b"\xe2\x80\x8b", b"\xef\xbb\xbf", b"\xc2\xad", b"\xf3\xa0\x81\x81"])
any_bytes = st.one_of(st.binary(max_size=16), st.lists(likely, max_size=8).map(b"".join))


@given(st.one_of(any_bytes, any_str))
def test_both_faces_agree_on_any_text(text):
    raw = system_bytes(text)
    assert shown.name(text).encode() == kit.shown_name(raw)
    assert shown.quoted(text).encode() == kit.shown_quoted(raw)


def test_both_faces_name_a_user_alike():
    """A user the database knows by its shown name and uid, one it does not by the uid alone."""
    unknown = next(uid for uid in range(40000, 1 << 31) if not _known(uid))
    for uid in (0, os.getuid(), unknown):
        assert shown.user(uid).encode() == kit.shown_user(uid), uid
    assert shown.user(unknown) == f"uid {unknown}"
    assert shown.user_name(unknown) is None


def _known(uid):
    try:
        pwd.getpwuid(uid)
    except KeyError:
        return False
    return True
