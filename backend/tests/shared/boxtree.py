"""MOV/MP4 atoms as a tree of nodes: tests build a file box by box, change any node
(`tree.find("moov/trak/mdia/minf/stbl/stsd").body = ...`, `.add(...)`, `.drop(...)`) and
serialise it with `bytes(tree)`."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field


def be32(*values: int) -> bytes:
    return b"".join(struct.pack(">I", v & 0xFFFFFFFF) for v in values)


def be64(*values: int) -> bytes:
    return b"".join(struct.pack(">Q", v & 0xFFFFFFFFFFFFFFFF) for v in values)


def fullbox(version: int = 0, flags: int = 0) -> bytes:
    return bytes([version]) + flags.to_bytes(3, "big")


@dataclass
class Box:
    name: bytes
    body: bytes | list["Box"] = b""
    header: str = "normal"  # "normal", "large" (size 1 and a 64-bit size) or "zero" (size 0)

    def __bytes__(self) -> bytes:
        body = b"".join(bytes(b) for b in self.body) if isinstance(self.body, list) else self.body
        if self.header == "large":
            return be32(1) + self.name + be64(16 + len(body)) + body
        if self.header == "zero":
            return be32(0) + self.name + body
        return be32(8 + len(body)) + self.name + body


@dataclass
class Tree:
    boxes: list[Box] = field(default_factory=list)

    def __bytes__(self) -> bytes:
        return b"".join(bytes(b) for b in self.boxes)

    def find(self, path: str) -> Box:
        """The box at a path of names; "trak[1]" is the second "trak" of its parent."""
        nodes: list[Box] = self.boxes
        found = None
        for part in path.split("/"):
            name, _, index = part.partition("[")
            matches = [b for b in nodes if b.name == name.encode()]
            found = matches[int(index[:-1]) if index else 0]
            nodes = found.body if isinstance(found.body, list) else []
        assert found is not None
        return found

    def parent(self, path: str) -> list[Box]:
        head, _, _ = path.rpartition("/")
        return self.boxes if not head else self.find(head).body

    def drop(self, path: str) -> None:
        self.parent(path).remove(self.find(path))

    def add(self, path: str, *boxes: Box) -> None:
        """Appends boxes to the children of the box at `path` ("" for the top level)."""
        (self.boxes if not path else self.find(path).body).extend(boxes)
