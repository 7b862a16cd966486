"""The drift plan compiler: the worked examples, the order of its checks, the edges of the
clipped window, and a property test against the plain-Python compiler and per-frame brute force."""
from fractions import Fraction as F

import pytest
from hypothesis import assume, given, strategies as st

import creepchart_reference as ref
from vontra_ko.modules.corvane import creepchart as c

NTSC = F(30000, 1001)


def code_of(fn, *args, **kwargs):
    with pytest.raises(c.CreepchartError) as caught:
        fn(*args, **kwargs)
    return caught.value.code


def grid(rate=F(25), count=3000, origin=0, **changes):
    values = dict(output_rate=rate, source_rate=rate, origin_sync=origin, source_frame_count=count,
                  source_pts_origin=0, source_cfr=True, rates_authoritative=True)
    return c.FrameGrid(**(values | changes))


def compile_(a, g=None, domain=(0, 120), scope=(0, 120), anchor_source=0, anchor_sync=0, max_segments=100,
             measurement_id="m", source_identity="s"):
    return c.compile_creepchart(c.Creepchart(anchor_sync, anchor_source, a, 0), g or grid(),
                                certified_domain=c.SyncRange(*domain), scope=c.SyncRange(*scope),
                                measurement_id=measurement_id, source_identity=source_identity,
                                max_segments=max_segments)


def triples(plan):
    return [(s.out_frame_start, s.out_frame_end, s.source_in_frame) for s in plan.segments]


def test_worked_examples():
    fast = compile_(F(1001, 1000))
    assert triples(fast) == [(0, 501, 0), (501, 1500, 502), (1500, 2501, 1502), (2501, 2997, 2504)]
    assert fast.reasons == ("source_clipped",)
    assert [c._source_index(fast.mapping, fast.grid, n) for n in range(499, 503)] == [499, 500, 502, 503]
    slow = compile_(F(999, 1000))
    assert triples(slow) == [(0, 501, 0), (501, 1500, 500), (1500, 2501, 1498), (2501, 3000, 2498)]
    assert slow.reasons == ()
    assert [c._source_index(slow.mapping, slow.grid, n) for n in range(499, 503)] == [499, 500, 500, 501]
    shifted = compile_(F(1001, 1000), anchor_source=2, domain=(0, 130), scope=(-5, 125))
    assert triples(shifted) == [(0, 501, 50), (501, 1500, 552), (1500, 2501, 1552), (2501, 2947, 2554)]
    assert shifted.reasons == ("domain_clipped", "source_clipped")
    assert shifted.certified_domain == c.SyncRange(0, 130) and shifted.scope == c.SyncRange(-5, 125)
    assert code_of(compile_, F(1001, 1000), anchor_source=2, domain=(0, 130), scope=(-5, 125),
                   max_segments=2) == "segment_limit"
    assert shifted.plan_hash == ref.plan_hash(shifted._payload())


def test_next_seam():
    # a = 1001/1000 at 25 fps: crossings at 500, 1500, 2500.
    assert [c._next_seam(F(1, 1000), F(0), k) for k in (0, 1, 2)] == [501, 1500, 2501]
    assert c._next_seam(F(-1, 1000), F(0), 0) == 501
    with pytest.raises(ZeroDivisionError):
        c._next_seam(F(0), F(0), 0)


@pytest.mark.parametrize("grid_changes, a, extra, code", [
    (dict(rates_authoritative=False, source_cfr=False), F(2), {}, "rate_ambiguous"),
    (dict(source_cfr=False, source_pts_origin=1), F(2), {}, "rate_unsupported"),
    (dict(source_rate=F(24)), F(1), {}, "rate_unsupported"),
    (dict(source_pts_origin=F(1, 25)), F(1), {}, "source_pts_unsupported"),
    ({}, F(1), dict(max_segments=0), "offset_only"),
    ({}, F(1), dict(anchor_source=5), "offset_only"),
    ({}, F(2), dict(max_segments=True), "ratio_unsupported"),
    ({}, F(5, 2), {}, "ratio_unsupported"),
    ({}, F(1, 2), dict(max_segments=True, measurement_id=""), "max_segments"),
    ({}, F(1, 2), dict(max_segments=0), "max_segments"),
    ({}, F(1, 2), dict(max_segments=-1), "max_segments"),
    ({}, F(1, 2), dict(max_segments=2.0), "max_segments"),
    ({}, F(1, 2), dict(measurement_id="", source_identity=3), "identity_required"),
    ({}, F(1, 2), dict(measurement_id=7), "identity_required"),
    ({}, F(1, 2), dict(source_identity=""), "identity_required"),
    ({}, F(1001, 1000), dict(max_segments=1), "segment_limit"),
])
def test_checks_in_order(grid_changes, a, extra, code):
    assert code_of(compile_, a, grid(**grid_changes), **extra) == code


def test_arguments():
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'max_segments'"):
        c.compile_creepchart(c.Creepchart(0, 0, F(1, 2), 0), grid(), certified_domain=c.SyncRange(0, 1),
                             scope=c.SyncRange(0, 1), measurement_id="m", source_identity="s")
    with pytest.raises(TypeError):
        c.compile_creepchart(c.Creepchart(0, 0, F(1, 2), 0), grid(), c.SyncRange(0, 1), c.SyncRange(0, 1),
                             "m", "s", 5)


@pytest.mark.parametrize("kwargs, segments, reasons", [
    (dict(scope=(3, 3)), None, ("no_representable_frames",)),
    (dict(domain=(0, 10), scope=(20, 30)), None, ("domain_clipped", "no_representable_frames")),
    (dict(g=grid(count=0)), None, ("source_clipped", "no_representable_frames")),
    # Output frames before the grid origin, where the source still has frames.
    (dict(g=grid(origin=4), domain=(0, 2), scope=(0, 2)), (-100, -50), ()),
    (dict(anchor_source=-1000), None, ("source_clipped", "no_representable_frames")),
    (dict(anchor_source=1000), None, ("source_clipped", "no_representable_frames")),
])
def test_clipped_windows(kwargs, segments, reasons):
    plan = compile_(F(1, 2), **kwargs)
    assert plan.reasons == reasons
    if segments:
        assert plan.out_frame_range == segments and plan.segments[0].source_in_frame == 0
    else:
        assert plan.segments == () and plan.out_frame_range is None


def test_last_source_frame_depends_on_the_frame_count_parity():
    # a = 1/2, b = 0: output frame n sits at source position n/2. With N even, position N - 1/2 is
    # out (rounds to N); with N odd, it rounds down to N - 1 and the frame is in.
    even = compile_(F(1, 2), grid(count=10), domain=(0, 100), scope=(0, 100))
    assert even.out_frame_range == (0, 19) and c._source_index(even.mapping, even.grid, 19) == 10
    odd = compile_(F(1, 2), grid(count=11), domain=(0, 100), scope=(0, 100))
    assert odd.out_frame_range == (0, 22) and c._source_index(odd.mapping, odd.grid, 21) == 10


def test_one_segment_per_frame_when_the_source_nearly_stands_still():
    a = F(1, 1000000)
    need = len(compile_(a, max_segments=10 ** 6, domain=(0, 4), scope=(0, 4)).segments)
    assert need == 100
    assert len(compile_(a, max_segments=need, domain=(0, 4), scope=(0, 4)).segments) == need
    assert code_of(compile_, a, max_segments=need - 1, domain=(0, 4), scope=(0, 4)) == "segment_limit"


def test_beyond_the_safe_integer_range():
    far = 2 ** 53 // 25 + 10
    assert code_of(compile_, F(1, 2), grid(origin=-far, count=9007199254740991), domain=(0, 1),
                   scope=(0, 1)) == "integer_unsafe"
    # The largest frame count with a fine grid: exact, no overflow.
    window = (0, F(1, 10 ** 8))
    plan = compile_(F(1, 2), grid(count=9007199254740991, rate=F(10 ** 9)), domain=window, scope=window)
    assert triples(plan) == ref.compile_plan(anchor_sync=0, anchor_source=0, a=F(1, 2), rate=F(10 ** 9), origin=0,
                                             count=9007199254740991, domain=window, scope=window,
                                             max_segments=100)[0]
    assert plan.out_frame_range == (0, 10)


def frames(plan):
    """Brute force: every output frame of the plan with the source frame it shows."""
    return [(n, s.source_in_frame + n - s.out_frame_start) for s in plan.segments
            for n in range(s.out_frame_start, s.out_frame_end)]


RATES = [F(24), F(25), NTSC, F(60000, 1001)]
times = st.fractions(min_value=-30, max_value=90, max_denominator=1000)


@given(a=st.one_of(st.fractions(min_value=F(1, 5), max_value=F(9, 5), max_denominator=10 ** 6),
                   st.fractions(min_value=F(9, 10), max_value=F(11, 10), max_denominator=10 ** 7),
                   st.sampled_from([F(1, 10 ** 6), F(1999999, 10 ** 6)])),
       rate=st.sampled_from(RATES), origin=times, anchor_sync=times, anchor_source=times,
       count=st.one_of(st.just(0), st.integers(1, 2000)), d0=times, d1=times, s0=times, s1=times)
def test_property_against_the_plain_compiler_and_brute_force(a, rate, origin, anchor_sync, anchor_source, count,
                                                             d0, d1, s0, s1):
    assume(a != 1)
    domain, scope = (min(d0, d1), max(d0, d1)), (min(s0, s1), max(s0, s1))
    args = dict(g=grid(rate=rate, count=count, origin=origin), domain=domain, scope=scope,
                anchor_sync=anchor_sync, anchor_source=anchor_source, max_segments=5000)
    try:
        expected = ref.compile_plan(anchor_sync=anchor_sync, anchor_source=anchor_source, a=a, rate=rate,
                                    origin=origin, count=count, domain=domain, scope=scope, max_segments=5000)
    except ref.Refused as refused:
        assert code_of(compile_, a, **args) == str(refused)
        return
    plan = compile_(a, **args)
    assert triples(plan) == expected[0] and list(plan.reasons) == expected[1]
    # Every frame shows its own source frame, and the frames are exactly those of the clipped
    # window whose source frame exists, without gaps.
    start, end = max(domain[0], scope[0]), min(domain[1], scope[1])
    b = (anchor_source + a * (origin - anchor_sync)) * rate
    window = range(ref.ceil((start - origin) * rate), ref.ceil((end - origin) * rate)) if start < end else []
    wanted = [(n, ref.source_index(a, b, n)) for n in window if 0 <= ref.source_index(a, b, n) < count]
    assert frames(plan) == wanted
    assert all(x.out_frame_end == y.out_frame_start for x, y in zip(plan.segments, plan.segments[1:]))
