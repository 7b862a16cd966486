"""The timing observation manifest: its value readers, one refusal per message of the
supported-entry check, and the commit and load of a manifest built from a real observation."""

import copy
import json
import os
from pathlib import Path

import pytest

from vontra_ko.modules.ingest import clipclock as cc
from vontra_ko.project import cache

KEY = "ab" * 32
PHYSICAL = {"device_id": "cam", "clip_name": "clip.mov", "selector": None}


@pytest.fixture(scope="module")
def observed(clips, tmp_path_factory):
    """One supported entry (with its physical key) observed on a corpus clip."""
    work = tmp_path_factory.mktemp("work")
    source = work / "clip.mov"  # a copy of its own: a test changes its modification time
    source.write_bytes(clips["ntsc_aac.mov"].read_bytes())
    entry = cc.observe_clip(source, work)
    return {"selection": dict(PHYSICAL), **entry}


def public(entry):
    return {k: v for k, v in entry.items() if k != "_trace_path"}


def message(fn, *args, **kw):
    try:
        fn(*args, **kw)
    except ValueError as e:
        return str(e)
    return None


@pytest.mark.parametrize("value, positive, expected", [
    ("0", False, 0), ("-0", False, 0), (str(2**63 - 1), False, 2**63 - 1), ("1", True, 1),
    (5, False, "invalid integer string"), ("05", False, "invalid integer string"), ("+5", False, "invalid integer string"),
    ("5.0", False, "invalid integer string"), (" 5", False, "invalid integer string"),
    ("-" + "1" * 20, False, "invalid integer string"), (str(2**63), False, "integer out of range"),
    ("0", True, "integer out of range"), ("-1", False, "integer out of range"), (None, False, "invalid integer string"),
])
def test_counter(value, positive, expected):
    if isinstance(expected, int):
        assert cc._counter(value, positive=positive) == expected
    else:
        assert message(cc._counter, value, positive=positive) == expected


@pytest.mark.parametrize("value, positive, expected", [
    ({"numerator": "1", "denominator": "30000"}, True, "1/30000"), ({"numerator": "0", "denominator": "1"}, False, "0"),
    ({"numerator": "2", "denominator": "4"}, False, "unreduced rational"),
    ({"numerator": "0", "denominator": "2"}, False, "unreduced rational"),
    ({"numerator": "-0", "denominator": "1"}, False, "unreduced rational"),
    ({"numerator": "1", "denominator": "2", "x": "1"}, False, "invalid rational"),
    ({"numerator": "1", "denominator": "0"}, False, "integer out of range"),
    ({"numerator": "0", "denominator": "1"}, True, "integer out of range"), ("1/2", False, "invalid rational"),
])
def test_rational(value, positive, expected):
    if "/" in expected or expected.isdigit():
        from fractions import Fraction
        assert cc._rational(value, positive=positive) == Fraction(expected)
    else:
        assert message(cc._rational, value, positive=positive) == expected


def test_small_checkers_and_decoding_hooks():
    assert cc._keys({"a": 1, "b": 2}, "b a") is None
    assert message(cc._keys, {"a": 1}, "a b") == message(cc._keys, [("a", 1)], "a") == "unknown manifest fields"
    assert cc._digest("0" * 64) is None and message(cc._digest, "A" * 64) == "invalid digest"
    assert message(json.loads, '{"a":1,"a":1}', object_pairs_hook=cc._unique_object) == "duplicate JSON key"
    assert message(json.loads, '[NaN]', parse_constant=cc._reject_constant) == "nonfinite JSON number"
    assert json.loads('{"a":{"b":[1]}}', object_pairs_hook=cc._unique_object) == {"a": {"b": [1]}}


def setter(path, value):
    """Sets the member at a "/"-path of an entry (None as value deletes it)."""
    def change(entry):
        *head, last = path.split("/")
        node = entry
        for part in head:
            node = node[int(part)] if isinstance(node, list) else node[part]
        if value is _DELETE:
            del node[last]
        else:
            node[last] = value(node[last]) if callable(value) else value
    return change


_DELETE = object()
plus_one = lambda text: str(int(text) + 1)

# One row per message of the supported-entry check, in its order.
ROWS = [
    ("_trace_path", setter("_trace_path", "/tmp/t"), "unknown manifest fields"),
    ("no selection", setter("selection", _DELETE), "unknown manifest fields"),
    ("reason", setter("reason", "x"), "supported result with error"),
    ("digest", setter("content/digest", "A" * 64), "invalid digest"),
    ("algorithm", setter("content/algorithm", "md5"), "unverified content"),
    ("device as a number", setter("lease/pre/device", 5), "invalid integer string"),
    ("relative path", setter("lease/post/requested_path", "clip.mov"), "invalid lease path"),
    ("leases differ", setter("lease/post/mtime_ns", plus_one), "incomplete file read"),
    ("bytes read", setter("content/bytes_read", plus_one), "incomplete file read"),
    ("runtime version", setter("tool/runtime_version", "5.1.9"), "unsupported extractor provenance"),
    ("source pin", setter("tool/source_pin", "n8.1.1"), "unsupported extractor provenance"),
    ("recipe", setter("tool/argv_recipe", "full-mov-software-fillin-noparse-no-genpts-edit-ffprobe5-v1"),
     "unsupported extractor provenance"),
    ("empty version text", setter("tool/version_output", ""), "missing runtime provenance"),
    ("long version text", setter("tool/version_output", "x" * 65537), "missing runtime provenance"),
    ("step 0", setter("container/step", "0"), "integer out of range"),
    ("unreduced time base", setter("container/time_base", {"numerator": "2", "denominator": "60000"}),
     "unreduced rational"),
    ("too many samples", setter("container/sample_count", "1000001"), "unsupported container authority"),
    ("codec", setter("container/codec", "hevc"), "unsupported container authority"),
    ("media end", setter("container/media_end", plus_one), "inconsistent container timing"),
    ("track duration", setter("container/track_duration", plus_one), "truncated presentation duration"),
    ("movie duration short", setter("container/movie_duration", lambda t: str(int(t) - 1)),
     "truncated presentation duration"),
    ("no edit with origin", setter("container/edit_entries", []), "invalid edit mapping"),
    ("edit at rate 2", setter("container/edit_entries/0/rate", {"numerator": "2", "denominator": "1"}),
     "invalid full-sequence edit"),
    ("minus zero ordinal", setter("stream/video_ordinal", "-0"), "stream does not match container"),
    ("selector", setter("selection/selector", {"stream_index": 5, "container_track_id": 1}),
     "stream selection changed"),
    ("free table", setter("container/table_sha256/free", "0" * 64), "unknown table provenance"),
    ("full_eof 1", setter("proof/full_eof", 1), "incomplete proof"),
    ("packet count", setter("proof/packet_count", plus_one), "incomplete sample mapping"),
    ("frame count", setter("presentation/frame_count", plus_one), "inconsistent presentation"),
    ("format version 1.0", setter("trace/format_version", 1.0), "incomplete trace"),
    ("bytes 0", setter("trace/bytes", "0"), "incomplete trace"),
]


@pytest.mark.parametrize("change, expected", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_supported_entry_check(observed, change, expected):
    entry = copy.deepcopy(public(observed))
    change(entry)
    assert message(cc._validate_supported_manifest, entry) == expected


def test_supported_entry_check_passes_its_limits(observed):
    entry = copy.deepcopy(public(observed))
    assert cc._validate_supported_manifest(entry) is None
    for change in (setter("tool/version_output", "x" * 65536), setter("trace/bytes", "536870912"),
                   setter("container/movie_duration", plus_one),
                   setter("selection/selector", {"stream_index": 0, "container_track_id": "1"})):
        e = copy.deepcopy(entry)
        change(e)
        assert cc._validate_supported_manifest(e) is None


def test_every_message_is_hit():
    messages = {r[-1] for r in ROWS} | {"duplicate JSON key", "nonfinite JSON number", "invalid rational",
                                        "integer out of range"}
    assert len(messages) == 26


# ---- Commit and load ----------------------------------------------------------------

def document(entries, revision="r1"):
    return {"schema_version": 1, "kind": "clipclock-observation", "extractor_version": cc.EXTRACTOR_VERSION,
            "selection": {"expected_project_revision": revision,
                          "ordered_physical_keys": [e["selection"] for e in entries], "complete": True},
            "clips": entries}


@pytest.fixture
def project(tmp_path):
    cache.clear()
    yield tmp_path / "project"
    cache.clear()


def folder_of(project, name="probe"):
    root = project / "cache" / name / "clipclock"
    root.mkdir(parents=True, exist_ok=True)
    return root


def load(project, doc, key=KEY):
    return cc.load_manifest(project, key, expected_revision=doc["selection"]["expected_project_revision"],
                            selection=doc["selection"]["ordered_physical_keys"])


def test_commit_then_load(observed, project):
    entry = copy.deepcopy(observed)
    unsupported = {"selection": {"device_id": "cam", "clip_name": "b.mov", "selector": None},
                   "result": "unsupported", "reason": "fragmented-container", "proxy_equivalence": None}
    doc = document([entry, unsupported])
    root = folder_of(project)
    assert cc.commit_manifest(root, KEY, doc) is None
    published = (root / f"{KEY}.json").read_bytes()
    assert b"_trace_path" not in published and published.startswith(b'{"clips":')
    assert entry["_trace_path"] == root / entry["trace"]["artifact"]
    assert (root / entry["trace"]["artifact"]).read_bytes() == observed["_trace_path"].read_bytes()
    loaded = load(project, doc)
    assert loaded == json.loads(published) and loaded["clips"][1] == unsupported
    assert loaded["clips"][0] == public(entry)
    assert load(project, doc, key=KEY.upper()) is None
    assert cc.load_manifest(project, KEY, expected_revision="r2", selection=doc["selection"]["ordered_physical_keys"]) \
        is None
    # A second commit of the same trace finds it in place; a differing file there refuses.
    again = copy.deepcopy(observed)
    assert cc.commit_manifest(root, "cd" * 32, document([again])) is None
    (root / entry["trace"]["artifact"]).write_bytes(b"x")
    with pytest.raises(cc.Unsupported, match="^trace-identity-conflict$"):
        cc.commit_manifest(root, "ef" * 32, document([copy.deepcopy(observed)]))


def test_commit_key_budget_and_publication(observed, project):
    root = folder_of(project)
    with pytest.raises(ValueError, match="^not an absolute path"):
        cc.commit_manifest("relative", "bad", document([]))
    with pytest.raises(ValueError, match="^invalid manifest key$"):
        cc.commit_manifest(root, KEY[:-1], document([]))
    base = document([copy.deepcopy(observed)], revision="")
    size = len(json.dumps(public_doc(base), sort_keys=True, separators=(",", ":")).encode())
    exact = document([copy.deepcopy(observed)], revision="x" * (1048576 - size))
    assert cc.commit_manifest(root, KEY, exact) is None and (root / f"{KEY}.json").stat().st_size == 1048576
    over = document([copy.deepcopy(observed)], revision="x" * (1048577 - size))
    with pytest.raises(cc.Unsupported, match="^manifest-byte-budget$"):
        cc.commit_manifest(root, "cd" * 32, over)
    assert not (root / f"{'cd' * 32}.json").exists()
    assert cc.commit_manifest(root, "01" * 32, document([]), linearize=lambda publish: "later") == "later"
    assert not (root / f"{'01' * 32}.json").exists()
    assert cc.commit_manifest(root, "02" * 32, document([]), linearize=lambda publish: publish() or "now") == "now"
    assert (root / f"{'02' * 32}.json").exists()
    counted = []
    cc.commit_manifest(root, "03" * 32, document([copy.deepcopy(observed)]), checkpoint=lambda: counted.append(1))
    calls = []

    def stop_last():  # the last call is the one inside the publication
        calls.append(1)
        if len(calls) == len(counted):
            raise cc.Cancelled()
    entry = copy.deepcopy(observed)
    with pytest.raises(cc.Cancelled):
        cc.commit_manifest(root, "04" * 32, document([entry]), checkpoint=stop_last)
    assert not (root / f"{'04' * 32}.json").exists() and entry["_trace_path"].exists()


def public_doc(doc):
    return {**doc, "clips": [public(e) for e in doc["clips"]]}


def committed(observed, project, revision="r1"):
    entry = copy.deepcopy(observed)
    doc = document([entry], revision)
    root = folder_of(project)
    cc.commit_manifest(root, KEY, doc)
    return doc, root


def test_load_searches_the_cache_folders_in_order(observed, project):
    doc, root = committed(observed, project)
    other = project / "second"
    cache.set_read_dirs(project, [project / "empty", project / "cache" / "probe"])
    assert load(project, doc) == public_doc(doc)
    (other / "clipclock").mkdir(parents=True)
    text = (root / f"{KEY}.json").read_text()
    changed = json.loads(text)
    changed["clips"][0]["tool"]["version_output"] = "x"
    (other / "clipclock" / f"{KEY}.json").write_text(json.dumps(changed))
    os.link(root / doc["clips"][0]["trace"]["artifact"], other / "clipclock" / doc["clips"][0]["trace"]["artifact"])
    cache.set_read_dirs(project, [other, project / "cache" / "probe"])
    assert load(project, doc)["clips"][0]["tool"]["version_output"] == "x"
    cache.set_read_dirs(project, [])
    assert load(project, doc) is None


def rewrite(root, edit):
    path = root / f"{KEY}.json"
    doc = json.loads(path.read_text())
    text = edit(doc)
    path.write_text(text if isinstance(text, str) else json.dumps(doc))


@pytest.mark.parametrize("edit", [
    lambda d: json.dumps(d)[:-1] + ',"kind":"clipclock-observation"}',
    lambda d: json.dumps(d).replace('"schema_version": 1', '"schema_version": NaN'),
    lambda d: d.update(schema_version=True),
    lambda d: d.update(schema_version=1.0),
    lambda d: d["selection"].update(complete=1),
    lambda d: d["clips"][0].update(extra=1),
    lambda d: d["clips"][0].update(proxy_equivalence="x"),
], ids=["duplicate key", "NaN", "schema true", "schema 1.0", "complete 1", "extra member", "proxy"])
def test_load_refuses_a_damaged_manifest(observed, project, edit):
    doc, root = committed(observed, project)
    rewrite(root, edit)
    assert load(project, doc) is None


def test_load_boundaries_and_files(observed, project):
    doc, root = committed(observed, project)
    path = root / f"{KEY}.json"
    text = path.read_text()
    path.write_text(text + " " * (1048576 - len(text)))
    assert load(project, doc) is not None
    path.write_text(text + " " * (1048577 - len(text)))
    assert load(project, doc) is None
    path.write_text(text)
    keys = doc["selection"]["ordered_physical_keys"]
    for bad in ({**keys[0], "clip_name": "a/b"}, {**keys[0], "clip_name": ""}):
        assert cc.load_manifest(project, KEY, expected_revision="r1", selection=[bad]) is None
    trace = root / doc["clips"][0]["trace"]["artifact"]
    data = trace.read_bytes()
    trace.write_bytes(data[:-1] + b"!")
    assert load(project, doc) is None
    trace.write_bytes(data)
    source = Path(doc["clips"][0]["lease"]["pre"]["requested_path"])
    stat = source.stat()
    os.utime(source, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1))
    try:
        assert load(project, doc) is None
    finally:
        os.utime(source, ns=(stat.st_atime_ns, stat.st_mtime_ns))


def test_an_empty_selection_loads(project):
    root = folder_of(project)
    doc = document([])
    cc.commit_manifest(root, KEY, doc)
    assert load(project, doc) == doc
