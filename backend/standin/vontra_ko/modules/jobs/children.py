"""Stands in for the service layer's child-process registry `vontra_ko.modules.jobs.children`.

`background_cmd(cmd)` returns the command to start: here the given list itself.
`CHILDREN.is_suspended(pid)` is true for the process ids in `CHILDREN.suspended`, which a
test fills after stopping that child (SIGSTOP), as the real registry does when it pauses
a job.
"""

from __future__ import annotations


class ChildRegistry:
    def __init__(self) -> None:
        self.suspended: set[int] = set()

    def is_suspended(self, pid: int) -> bool:
        return pid in self.suspended


CHILDREN = ChildRegistry()


def background_cmd(cmd: list[str]) -> list[str]:
    return cmd
