// Pairing of prepared files, clock-epoch validation, and the resolution of a set of recorder
// files into the takebounds document: one node per content, one decision per unordered
// pair, arbitration of competing links, recordings grouped by family and accepted links,
// and each recording described by channel, clock epoch, segment and relation.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <gmpxx.h>

#include "binding.h"
#include "pykit/bigint.h"
#include "pykit/capi.h"
#include "pykit/pyops.h"
#include "pykit/types.h"

namespace takebounds_py {

namespace {

// What the pair test and the resolver read of a prepared node, read once.
struct View {
    // Each field is a snapshot taken when view_of runs. Replacing an attribute on the node
    // afterwards, such as its clock, does not reach a View already built, so nodes must be final
    // before the views are made.
    nb::object node, cid, kind, capture, channel, format, clock, wall, scene, blocked, frames;
    bool unproven = false;
};

// Fails with a Python error if an attribute is absent, but a value of None passes through. Callers
// therefore test clock and wall for None before doing arithmetic with them.
View view_of(nb::handle n) {
    View v;
    v.node = nb::borrow(n);
    v.cid = n.attr("content_id");
    v.kind = n.attr("membership")[state().kind];
    v.capture = n.attr("capture");
    v.channel = n.attr("channel");
    v.format = n.attr("format");
    v.clock = n.attr("clock");
    v.wall = n.attr("wall");
    v.scene = n.attr("scene");
    v.blocked = n.attr("blocked");
    v.frames = n.attr("facts").attr("frames_available");
    v.unproven = pykit::equal(v.kind, state().unproven);
    return v;
}

// Taken from the format of one file. In pair_views it stands for both files, because unequal
// formats have already ended the test by then.
nb::object rate_of(const View& v) {
    return v.format[state().sample_rate];
}

// clock - wall × rate: the offset between a file's sample clock and its wall clock.
nb::object clock_origin(const View& v, nb::handle rate) {
    // Example: clock 4,800,500, wall 100 s and rate 48,000 give 4,800,500 - 4,800,000 = 500.
    // Neither clock nor wall may be None here.
    return pykit::sub(v.clock, pykit::mul(v.wall, rate));
}

// In resolve, candidate is a passing state: pairing sets it, and arbitration turns each one into
// rejected, ambiguous or accepted. The result of pair_decision can still carry it.
enum class Status { rejected, candidate, ambiguous, accepted };

const char* status_text(Status s) {
    switch (s) {
        case Status::rejected: return "rejected";
        case Status::candidate: return "candidate";
        case Status::ambiguous: return "ambiguous";
        case Status::accepted: return "accepted";
    }
    return "rejected";
}

// The decision dict is what the document shows; the other fields are the same findings in a form
// the resolver can test without reading Python objects back.
struct Outcome {
    nb::dict decision;
    Status status = Status::rejected;
    bool discontinuity = false;  // "clock_discontinuity" among the reasons
    bool tied = false;           // "competing_successors": both start on one sample
    bool a_first = true;         // time order, when the test got that far
};

void add_reason(nb::handle reasons, const char* code) {
    if (PyList_Append(reasons.ptr(), word(code).ptr()) < 0) throw nb::python_error();
}

// [x, y] as a list of exactly two items.
nb::list two(nb::handle x, nb::handle y) {
    // PyList_SET_ITEM takes over a reference and does no checks, so each item needs a new
    // reference of its own and both slots must be filled before the list is used.
    nb::list out = nb::borrow<nb::list>(pykit::checked(PyList_New(2)));
    PyList_SET_ITEM(out.ptr(), 0, Py_NewRef(x.ptr()));
    PyList_SET_ITEM(out.ptr(), 1, Py_NewRef(y.ptr()));
    return out;
}

// Tests run from the broadest bar to the finest, and the first group that fails returns with the
// status still rejected. The dict, its reasons and its evidence are filled through shared
// references, so entries added after out.decision is set still show up in it.
Outcome pair_views(const View& a, const View& b, nb::handle ev_a, nb::handle ev_b) {
    Outcome out;
    nb::dict d;
    nb::list reasons;
    nb::dict ev;
    ev[state().kind] = word("membership_and_sample_interval");
    ev[state().values] = two(ev_a, ev_b);
    d[word("files")] = two(a.cid, b.cid);
    d[word("status")] = word("rejected");
    d[word("reasons")] = reasons;
    d[word("evidence")] = ev;
    out.decision = d;

    // Codes that bar either file, each once, before anything else.
    if (pykit::truthy(a.blocked) || pykit::truthy(b.blocked)) {
        nb::list codes = pykit::as_list(a.blocked);
        for (nb::handle c : b.blocked) codes.append(c);
        for (nb::handle c : sorted_distinct(codes))
            if (PyList_Append(reasons.ptr(), c.ptr()) < 0) throw nb::python_error();
    }
    // At most one of these three reasons is given, since comparing captures or channels says
    // little once an identity is unproven. The format is checked separately, so a pair can carry
    // both different_capture and format_change.
    if (a.unproven || b.unproven)
        add_reason(reasons, "channel_identity_unproven");
    else if (pykit::not_equal(a.kind, b.kind) || pykit::not_equal(a.capture, b.capture))
        add_reason(reasons, "different_capture");
    else if (pykit::not_equal(a.channel, b.channel))
        add_reason(reasons, "different_channel");
    if (pykit::not_equal(a.format, b.format)) add_reason(reasons, "format_change");
    // Past this point both files have equal kind, capture, channel and format and neither is
    // blocked. The code below relies on that when it reads only the kind or rate of a, and when it
    // compares raw clocks without converting rates.
    if (PyList_GET_SIZE(reasons.ptr()) > 0) return out;

    if (a.clock.is_none() || b.clock.is_none()) {
        add_reason(reasons, "sample_position_unproven");
        return out;
    }
    // A missing wall time skips this test and does not reject the pair; the sample clocks alone
    // then decide the order.
    if (pykit::equal(a.kind, state().ixml_kind) && !a.wall.is_none() && !b.wall.is_none()) {
        nb::object rate = rate_of(a);
        nb::object diff = pykit::sub(clock_origin(a, rate), clock_origin(b, rate));
        diff = pykit::checked(PyNumber_Absolute(diff.ptr()));
        // Two origins may differ by less than one second of samples. At rate 48,000, origins 500
        // and 48,499 differ by 47,999 and pass, while 500 and 48,500 differ by 48,000 and are
        // rejected. This is the same limit as the overlap of two intervals in
        // validate_clock_epochs.
        if (pykit::compare(diff, rate, Py_GE)) {
            add_reason(reasons, "clock_discontinuity");
            out.discontinuity = true;
            return out;
        }
    }
    // With equal clocks the smaller content id goes first, so the order does not depend on which
    // file was passed as a.
    out.a_first =
        pykit::less(a.clock, b.clock) || (pykit::equal(a.clock, b.clock) && !pykit::less(b.cid, a.cid));
    const View& first = out.a_first ? a : b;
    const View& second = out.a_first ? b : a;
    if (pykit::equal(a.kind, state().profile_kind)) {
        // The earlier file must name the wall time of the later one in its scene field. If the
        // link holds the other way round, the file with the higher clock points to the one with
        // the lower clock, which is taken as a clock reset and not as a missing link.
        if (pykit::not_equal(first.scene, second.wall)) {
            const bool backwards = pykit::equal(second.scene, first.wall);
            add_reason(reasons, backwards ? "clock_discontinuity" : "vendor_scene_link_missing");
            out.discontinuity = backwards;
            return out;
        }
        nb::dict link;
        link[state().kind] = "zSCENE_to_origination_second";
        link[state().values] = pykit::as_list(nb::make_tuple(first.scene, second.wall));
        link["precision"] = "second";
        ev["vendor_link"] = link;
    }
    // These three keys exist only in decisions that got this far. describe and
    // validate_clock_epochs read them without a check, which works because they do so only for
    // accepted decisions.
    d[word("first")] = first.cid;
    d[word("second")] = second.cid;
    // Start of the second file minus the end of the first. With the first at 1000 and 500 frames
    // long, a second start of 1500 gives 0, 1600 gives 100 (a gap) and 1400 gives -100 (an
    // overlap).
    d[word("delta_samples")] = pykit::sub(pykit::sub(second.clock, first.clock), first.frames);
    // Two files starting on one sample cannot follow each other, so the pair stays rejected. The
    // tied flag lets resolve hold back other links that touch either file.
    if (pykit::equal(a.clock, b.clock)) {
        add_reason(reasons, "competing_successors");
        out.tied = true;
    } else {
        d[word("status")] = word("candidate");
        out.status = Status::candidate;
    }
    return out;
}

// Writes only the Python dict. Inside resolve, use the change lambda so that the Decision's own
// status follows; validate_clock_epochs calls this directly, and resolve re-reads the dicts after
// it. Reasons pile up, and a null reason adds none.
void set_status(nb::handle decision, Status s, const char* reason) {
    decision[word("status")] = word(status_text(s));
    if (reason) {
        nb::object reasons = decision["reasons"];
        add_reason(reasons, reason);
    }
}

// Python's sorted() of a list of texts.
nb::list sorted_list(nb::list items) {
    // Sorts in place and returns the same list object, so a caller may ignore the result, as
    // validate_clock_epochs does with group.
    if (PyList_Sort(items.ptr()) < 0) throw nb::python_error();
    return items;
}

}  // namespace

// Tests one pair on its own, without barriers, competition or epoch checks, so a status of
// candidate here is not a final link.
nb::dict pair_decision(nb::handle a, nb::handle b, nb::handle evidence_a, nb::handle evidence_b) {
    return pair_views(view_of(a), view_of(b), evidence_a, evidence_b).decision;
}

// The pair test compares two files at a time, so small differences can add up along a chain. With
// rate 48,000 and origins 0, 30,000 and 60,000, each neighbour passes, yet the intervals [-47,999,
// 0] and [12,001, 60,000] share no sample. Links are therefore merged one by one, and one that
// leaves its group without a common origin is rejected in its dict.
void validate_clock_epochs(nb::handle nodes, nb::handle decisions) {
    nb::dict parent, members, intervals;
    for (nb::handle cid : nb::borrow<nb::object>(nodes)) {
        parent[cid] = cid;
        // Lists the files of a group under its root. After a merge only the entry of the surviving
        // root is kept up to date, so look members up through root().
        members[cid] = pykit::as_list(nb::make_tuple(cid));
        const View v = view_of(nodes[cid]);
        if (pykit::equal(v.kind, state().ixml_kind) && !v.clock.is_none() && !v.wall.is_none()) {
            nb::object rate = rate_of(v);
            nb::object origin = clock_origin(v, rate);
            nb::dict interval;
            interval["content_id"] = cid;
            // The interval holds exactly rate samples and ends at the origin. Origin 500 at rate
            // 48,000 gives [-47,499, 500], the range left open when the wall time is known only to
            // the second.
            interval["min_sample"] = pykit::add(pykit::sub(origin, rate), nb::int_(1));
            interval["max_sample"] = origin;
            intervals[cid] = interval;
        }
    }
    // Climbs until a content id is its own parent. Keys are compared by value, as they are Python
    // objects.
    auto root = [&](nb::object cid) {
        for (;;) {
            nb::object up = parent[cid];
            if (pykit::compare(up, cid, Py_EQ)) return cid;
            cid = up;
        }
    };

    // Accepted decisions in time order: (time key of first, time key of second, files).
    nb::list keyed;
    Py_ssize_t index = 0;
    for (nb::handle d : nb::borrow<nb::object>(decisions)) {
        nb::object status = d["status"];
        if (pykit::equal(status, nb::str("accepted"))) {
            nb::object first = d["first"], second = d["second"];
            // The running index comes before the decision, so a tie on times and files is settled
            // there and the sort never has to compare two dicts, which Python refuses to do.
            keyed.append(nb::make_tuple(time_key(nodes[first]), time_key(nodes[second]), d["files"], index, d));
        }
        ++index;
    }
    if (PyList_Sort(keyed.ptr()) < 0) throw nb::python_error();

    for (nb::handle k : keyed) {
        nb::handle d = nb::borrow<nb::tuple>(k)[4];
        nb::object first = d["first"], second = d["second"];
        nb::object ra = root(first), rb = root(second);
        // Both ends are already in one checked group, so this link adds no new constraint and
        // stays accepted without an epoch_clock_error entry.
        if (pykit::compare(ra, rb, Py_EQ)) continue;
        nb::list group = pykit::as_list(members[ra]);
        for (nb::handle m : nb::borrow<nb::object>(members[rb])) group.append(m);
        sorted_list(group);
        nb::list collected;
        nb::object lower, upper;
        for (nb::handle m : group) {
            // Returns a borrowed pointer, and null both for a missing key and for an error, hence
            // the second test. A file without an interval joins the group but puts no limit on the
            // common origin.
            PyObject* iv = PyDict_GetItemWithError(intervals.ptr(), m.ptr());
            if (!iv) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            nb::handle interval(iv);
            collected.append(interval);
            nb::object lo = interval["min_sample"], hi = interval["max_sample"];
            // The intersection runs from the highest minimum to the lowest maximum. It is empty
            // when upper ends below lower; one shared sample is enough to pass.
            if (!lower.is_valid() || pykit::less(lower, lo)) lower = lo;
            if (!upper.is_valid() || pykit::less(hi, upper)) upper = hi;
        }
        if (PyList_GET_SIZE(collected.ptr()) > 0) {
            nb::dict intersection;
            intersection["min_sample"] = lower;
            intersection["max_sample"] = upper;
            nb::dict error;
            error[state().kind] = "common_clock_error_interval";
            error["unit"] = "samples";
            nb::object first_format = nodes[first].attr("format");
            error[state().sample_rate] = first_format[state().sample_rate];
            error["members"] = group;
            error["intervals"] = collected;
            error["intersection"] = intersection;
            nb::object evidence_map = d["evidence"];
            // Recorded before the verdict, so accepted links show the interval they rest on as
            // well as rejected ones.
            evidence_map["epoch_clock_error"] = error;
            if (pykit::less(upper, lower)) {
                set_status(d, Status::rejected, "clock_epoch_discontinuity");
                // Leaves both groups as they were, so the files of a rejected link do not weigh on
                // later links of the other group.
                continue;
            }
        }
        // The proposed group becomes real only here, after the check has passed. The parent and
        // the member list must change together.
        parent[rb] = ra;
        members[ra] = group;
    }
}

namespace {

// The resolver's working state for one call.
struct Resolution {
    // Nodes are addressed by index throughout, and the index follows sorted content ids. The
    // vectors views, evidence, clock and rate run in parallel; for nodes without a clock, the
    // entries in clock and rate stay zero and must not be read.
    std::vector<View> views;
    std::vector<nb::object> evidence;
    nb::dict nodes;  // content id -> _Node
    std::vector<mpz_class> clock, rate;  // exact start of clocked nodes, as clock / rate

    // The pair i, j is in content-id order with i below j, while first and second hold the same
    // two nodes in time order. The dict is the same object as the entry in decision_list, so a
    // change to it appears in the document.
    struct Decision {
        std::size_t i = 0, j = 0;
        std::size_t first = 0, second = 0;
        Status status = Status::rejected;
        bool discontinuity = false, tied = false;
        nb::object dict;
    };
    std::vector<Decision> decisions;
    nb::list decision_list;

    struct Ambiguity {
        nb::dict record;
        // Held as indices so that describe can find the channels a record touches without reading
        // names back from the dict.
        std::vector<std::size_t> names;  // nodes named by candidates, from and to
    };
    std::vector<Ambiguity> ambiguities;

    // Order of two nodes in recording time: clocked before unclocked, by start in seconds, ties
    // by content id (node order is content-id order).
    bool earlier(std::size_t a, std::size_t b) const {
        const bool ca = !views[a].clock.is_none(), cb = !views[b].clock.is_none();
        if (ca != cb) return ca;
        if (ca) {
            // Compares clock / rate by cross-multiplying in big integers, which avoids rounding
            // and works across formats. 48,000 at rate 48,000 is 1 s and 88,200 at 44,100 is 2 s:
            // 48,000 × 44,100 is less than 88,200 × 48,000, so the first is earlier. This needs
            // positive rates.
            const int c = cmp(clock[a] * rate[b], clock[b] * rate[a]);
            if (c != 0) return c < 0;
        }
        return a < b;
    }
};

void add_ambiguity(Resolution& r, nb::dict record, std::vector<std::size_t> names) {
    r.ambiguities.push_back({record, std::move(names)});
}

// Builds the entry for one recording. The accepted list covers the whole file set, so each channel
// picks out the links that have both ends among its own members.
nb::dict describe(Resolution& r, const std::vector<std::size_t>& members,
                  const std::vector<std::size_t>& accepted) {
    const std::size_t n = r.views.size();
    nb::list member_ids;
    for (std::size_t m : members) member_ids.append(r.views[m].cid);
    nb::dict recording;
    recording["recording_id"] = identity(nb::str("recording"), member_ids);
    nb::list channels;

    // Members under their channel key: the channel text, or the content id without one.
    nb::dict key_slot;
    std::vector<std::vector<std::size_t>> by_key;
    for (std::size_t m : members) {
        nb::object key = r.views[m].channel;
        // Files without a channel text each get a key of their own, so they are not lumped
        // together as if they shared one unnamed channel.
        if (key.is_none() || !pykit::truthy(key)) key = r.views[m].cid;
        PyObject* slot = PyDict_GetItemWithError(key_slot.ptr(), key.ptr());
        if (!slot && PyErr_Occurred()) throw nb::python_error();
        if (!slot) {
            key_slot[key] = nb::int_(by_key.size());
            by_key.emplace_back();
            by_key.back().push_back(m);
        } else {
            by_key[nb::cast<std::size_t>(nb::handle(slot))].push_back(m);
        }
    }
    nb::list keys = sorted_list(pykit::as_list(key_slot));

    // One flag array serves all channels of the recording. The flags are set for the current
    // channel and cleared at the end of the loop; without that, links and ambiguities of one
    // channel would leak into the next.
    std::vector<char> in_channel(n, 0);
    for (nb::handle key : keys) {
        nb::object slot = key_slot[key];
        std::vector<std::size_t> chan = by_key[nb::cast<std::size_t>(slot)];
        for (std::size_t m : chan) in_channel[m] = 1;
        std::vector<std::size_t> edges;
        for (std::size_t e : accepted)
            if (in_channel[r.decisions[e].i] && in_channel[r.decisions[e].j]) edges.push_back(e);

        // Clock epochs: the channel's accepted links joined in decision order.
        std::vector<std::size_t> local(n, 0);
        // The union-find is sized to the channel, so node indices are mapped to places in chan and
        // back. Both mappings must finish before chan is sorted by time further down, as they
        // depend on its present order.
        for (std::size_t k = 0; k < chan.size(); ++k) local[chan[k]] = k;
        takebounds::UnionFind epochs(chan.size());
        for (std::size_t e : edges) epochs.join(local[r.decisions[e].first], local[r.decisions[e].second]);
        std::vector<std::vector<std::size_t>> epoch_members = epochs.groups();
        for (auto& epoch : epoch_members)
            for (std::size_t& m : epoch) m = chan[m];
        std::vector<nb::object> position(n), epoch_id(n);
        for (const auto& epoch : epoch_members) {
            nb::object origin;
            nb::list ids;
            for (std::size_t m : epoch) {
                ids.append(r.views[m].cid);
                const nb::object& c = r.views[m].clock;
                // The lowest clock in the epoch becomes sample zero: clocks 1000 and 1500 get
                // positions 0 and 500. Positions can be compared only within one epoch. A file
                // without a clock has no accepted links, so it is alone in its epoch and sits at
                // zero.
                if (!c.is_none() && (!origin.is_valid() || pykit::less(c, origin))) origin = c;
            }
            nb::object id = identity(nb::str("epoch"), ids);
            for (std::size_t m : epoch) {
                const nb::object& c = r.views[m].clock;
                position[m] = c.is_none() ? state().zero : pykit::sub(c, origin);
                epoch_id[m] = id;
            }
        }
        std::stable_sort(chan.begin(), chan.end(), [&](std::size_t a, std::size_t b) { return r.earlier(a, b); });

        nb::dict entry;
        nb::list key_value = pykit::as_list(nb::make_tuple(member_ids, key));
        entry["channel_id"] = identity(nb::str("channel"), key_value);
        entry["membership"] = r.views[chan.front()].node.attr("membership");
        nb::list segments, relations, gaps, overlaps, ambiguous;
        for (std::size_t m : chan) {
            const View& v = r.views[m];
            nb::object f = v.node.attr("facts");
            nb::dict s;
            s[word("content_id")] = v.cid;
            s[word("locators")] = v.node.attr("locators");
            s[word("start_sample")] = position[m];
            // The end is left as None when the frame count is not usable as a count, so a segment
            // can have a start without an end.
            s[word("end_sample")] = is_count(v.frames) ? pykit::add(position[m], v.frames) : nb::none();
            s[word("epoch_id")] = epoch_id[m];
            s[word("clock_start_sample")] = v.clock;
            s[word("position_precision")] = v.clock.is_none() ? word("unknown") : state().sample;
            s[word("frames_available")] = v.frames;
            s[word("frames_declared")] = f.attr("frames_declared");
            s[word("format")] = v.format;
            s[word("membership")] = v.node.attr("membership");
            s[word("issues")] = v.node.attr("issues");
            s[word("origination")] = tree_or_none(f.attr("origination_time"));
            nb::object observations = v.node.attr("observations");
            // A single observation would only repeat the facts already given, so the list is
            // filled only when records of one content disagreed.
            s[word("observations")] = PyObject_Length(observations.ptr()) >= 2 ? observations : nb::list();
            segments.append(s);
        }
        // Orders links by the start of their earlier file. The pair indices settle links that
        // share that file, so the output order is fully determined.
        std::stable_sort(edges.begin(), edges.end(), [&](std::size_t x, std::size_t y) {
            const auto& a = r.decisions[x];
            const auto& b = r.decisions[y];
            if (a.first != b.first) {
                if (r.earlier(a.first, b.first)) return true;
                if (r.earlier(b.first, a.first)) return false;
            }
            return std::make_pair(a.i, a.j) < std::make_pair(b.i, b.j);
        });
        for (std::size_t e : edges) {
            const auto& d = r.decisions[e];
            nb::object delta = d.dict["delta_samples"];
            const bool gap = pykit::compare(delta, state().zero, Py_GT);
            const bool overlap = pykit::compare(delta, state().zero, Py_LT);
            nb::dict rel;
            rel["from"] = r.views[d.first].cid;
            rel["to"] = r.views[d.second].cid;
            rel[state().kind] = gap ? "gap" : overlap ? "overlap" : "contiguous";
            rel["delta_samples"] = delta;
            rel["evidence"] = d.dict["evidence"];
            relations.append(rel);
            // Both ends of an accepted link are in the same epoch, so their positions share one
            // zero and can be set against each other.
            nb::object end = pykit::add(position[d.first], r.views[d.first].frames);
            nb::object start = position[d.second];
            if (gap) {
                nb::dict g;
                g["start_sample"] = end;
                g["end_sample"] = start;
                gaps.append(g);
            } else if (overlap) {
                nb::object second_end = pykit::add(start, r.views[d.second].frames);
                nb::dict o;
                o["start_sample"] = start;
                // The second file may end inside the first, so the overlap stops at whichever end
                // comes sooner. With the first at 0 to 1000 and the second at 400 with 200 frames,
                // the overlap is 400 to 600, not 400 to 1000.
                o["end_sample"] = pykit::less(second_end, end) ? second_end : end;
                overlaps.append(o);
            }
        }
        // One record can appear under several channels, as naming a single member of the channel
        // is enough.
        for (const auto& a : r.ambiguities)
            if (std::any_of(a.names.begin(), a.names.end(), [&](std::size_t m) { return in_channel[m]; }))
                ambiguous.append(a.record);
        entry["segments"] = segments;
        entry["relations"] = relations;
        entry["gaps"] = gaps;
        entry["overlaps"] = overlaps;
        entry["ambiguities"] = ambiguous;
        channels.append(entry);
        for (std::size_t m : chan) in_channel[m] = 0;
    }
    recording["channels"] = channels;
    return recording;
}

}  // namespace

// The order of stages matters: merge records into nodes, block uid collisions, snapshot views,
// judge all pairs, apply barriers, settle competition, check epochs, then group. Each stage reads
// statuses left by the one before. An empty input gives a document with empty lists.
nb::dict resolve(nb::handle files) {
    // Records grouped by content id, in input order.
    nb::dict by_content;
    nb::object it = pykit::checked(PyObject_GetIter(files.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object rec = nb::steal(raw);
        nb::object cid = rec.attr("content_id");
        if (!PyUnicode_Check(cid.ptr()) || PyUnicode_GET_LENGTH(cid.ptr()) == 0)
            pykit::checked(PyErr_Format(PyExc_ValueError, "content_id must be an observed, non-empty identity"));
        PyObject* aliases = PyDict_GetItemWithError(by_content.ptr(), cid.ptr());
        if (!aliases && PyErr_Occurred()) throw nb::python_error();
        if (aliases) {
            if (PyList_Append(aliases, rec.ptr()) < 0) throw nb::python_error();
        } else {
            by_content[cid] = pykit::as_list(nb::make_tuple(rec));
        }
    }
    // PyIter_Next returns null both at the end and on failure, so an error raised by the input
    // iterator shows up only through this test.
    if (PyErr_Occurred()) throw nb::python_error();

    Resolution r;
    // Sorting here fixes the node indices. Resolution::earlier counts on it when it breaks ties by
    // index, and it keeps the result independent of input order.
    nb::list ids = sorted_list(pykit::as_list(by_content));
    for (nb::handle cid : ids) {
        nb::dict texts;  // canonical text -> the first facts with it
        nb::list locators;
        for (nb::handle rec : nb::borrow<nb::object>(by_content[cid])) {
            nb::object facts = rec.attr("facts");
            nb::str text = canonical_text(value_tree(facts));
            if (PyDict_SetDefault(texts.ptr(), text.ptr(), facts.ptr()) == nullptr) throw nb::python_error();
            locators.append(rec.attr("locator"));
        }
        nb::list sorted_texts = sorted_list(pykit::as_list(texts));
        nb::list observations;
        for (nb::handle t : sorted_texts) observations.append(state().json_loads(t));
        nb::list distinct_locators = sorted_distinct(locators);
        // The facts with the smallest canonical text are used, so the choice does not depend on
        // which record came first. When texts differ, the conflict code in blocked bars the node
        // from every link.
        nb::object chosen = texts[sorted_texts[0]];
        nb::object node = state().node(cid, chosen, distinct_locators, observations);
        if (PyList_GET_SIZE(sorted_texts.ptr()) >= 2) node.attr("blocked").attr("append")("content_facts_conflict");
        prepare(node);
        r.nodes[cid] = node;
    }

    // Files that claim one iXML FILE_UID lose their clock and every join.
    pykit::Grouped<nb::object> uids;
    for (nb::handle cid : ids) {
        nb::object node = r.nodes[cid];
        nb::object ixml = node.attr("facts").attr("ixml");
        if (ixml.is_none()) continue;
        nb::object uid = trimmed_field(ixml.attr("fields"), state().file_uid);
        if (!pykit::truthy(uid)) continue;
        uids.at(uid).push_back(node);
    }
    // Must run before the views are built, since they copy the clock. Every holder of the shared
    // uid is treated alike; none is picked as the rightful one.
    for (std::size_t g = 0; g < uids.size(); ++g) {
        const std::vector<nb::object>& holders = uids.items(g);
        if (holders.size() < 2) continue;
        for (const nb::object& node : holders) {
            node.attr("blocked").attr("append")("file_uid_collision");
            nb::list issues = pykit::as_list(node.attr("issues"));
            issues.append("file_uid_collision");
            node.attr("issues") = sorted_distinct(issues);
            node.attr("clock") = nb::none();
        }
    }

    const std::size_t n = PyList_GET_SIZE(ids.ptr());
    r.clock.resize(n);
    r.rate.resize(n);
    for (nb::handle cid : ids) {
        r.views.push_back(view_of(r.nodes[cid]));
        const View& v = r.views.back();
        // One evidence snapshot per node, shared by all of its decisions (equal by value to a
        // fresh snapshot per decision: nodes no longer change from here on).
        r.evidence.push_back(evidence(v.node));
        if (!v.clock.is_none()) {
            r.clock[r.views.size() - 1] = pykit::to_mpz(v.clock);
            r.rate[r.views.size() - 1] = pykit::to_mpz(rate_of(v));
        }
    }

    // Every unordered pair, (i, j) with i before j.
    std::set<std::pair<std::size_t, std::size_t>> resets;
    // One slot per pair: 4 nodes give 4 × 3 / 2 = 6. The test on n keeps the unsigned subtraction
    // from wrapping when there are no nodes.
    r.decisions.reserve(n * (n > 0 ? n - 1 : 0) / 2);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            Outcome o = pair_views(r.views[i], r.views[j], r.evidence[i], r.evidence[j]);
            Resolution::Decision d;
            d.i = i;
            d.j = j;
            d.first = o.a_first ? i : j;
            d.second = o.a_first ? j : i;
            d.status = o.status;
            d.discontinuity = o.discontinuity;
            d.tied = o.tied;
            d.dict = o.decision;
            r.decision_list.append(o.decision);
            if (o.discontinuity) resets.emplace(i, j);
            r.decisions.push_back(std::move(d));
        }
    // Resets are stored with the smaller index first, so the arguments are put in that order and
    // may be given either way round.
    auto reset = [&](std::size_t a, std::size_t b) { return resets.count({std::min(a, b), std::max(a, b)}) > 0; };
    auto change = [&](Resolution::Decision& d, Status s, const char* reason) {
        d.status = s;
        set_status(d.dict, s, reason);
    };

    // A clock reset of the recorder between two pieces forbids linking them across it.
    for (auto& d : r.decisions) {
        if (d.status != Status::candidate) continue;
        const View& a = r.views[d.i];
        const View& b = r.views[d.j];
        if (a.wall.is_none() || b.wall.is_none()) continue;
        const bool a_lower = !pykit::less(b.wall, a.wall);
        const nb::object& lo = a_lower ? a.wall : b.wall;
        const nb::object& hi = a_lower ? b.wall : a.wall;
        nb::list barriers;
        // A barrier is a third file of the same capture, channel and kind whose clock broke
        // against either end and whose wall time lies strictly between them. With ends at 100 and
        // 200 and such a file at 150, the link is rejected. Strict bounds keep the ends themselves
        // from counting.
        for (std::size_t c = 0; c < n; ++c) {
            if (!reset(d.i, c) && !reset(d.j, c)) continue;
            const View& v = r.views[c];
            if (pykit::equal(v.capture, a.capture) && pykit::equal(v.channel, a.channel) &&
                pykit::equal(v.kind, a.kind) && !v.wall.is_none() && pykit::less(lo, v.wall) &&
                pykit::less(v.wall, hi))
                barriers.append(v.cid);
        }
        if (PyList_GET_SIZE(barriers.ptr()) > 0) {
            change(d, Status::rejected, "clock_epoch_barrier");
            nb::object evidence_map = d.dict["evidence"];
            evidence_map["barriers"] = barriers;
        }
    }
    // Collected once barriers are settled. The indices stay in this list even when a later step
    // changes the status, so the final loop tests the status again.
    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k < r.decisions.size(); ++k)
        if (r.decisions[k].status == Status::candidate) candidates.push_back(k);

    // Contents whose clocks start on one sample.
    std::vector<char> tied(n, 0);
    // The tied pair itself is already rejected; marking both files turns any candidate that still
    // touches one of them ambiguous at the end, since either file could be the true neighbour.
    for (auto& d : r.decisions) {
        if (!d.tied) continue;
        tied[d.i] = tied[d.j] = 1;
        nb::dict rec;
        rec[state().kind] = "competing_successors";
        rec["candidates"] = pykit::as_list(d.dict["files"]);
        add_ambiguity(r, rec, {d.i, d.j});
    }

    // Successors of each predecessor: a family keeps only its nearest; several left compete.
    std::vector<std::size_t> pred_order;
    std::vector<std::vector<std::size_t>> outgoing(n);
    for (std::size_t k : candidates) {
        const std::size_t p = r.decisions[k].first;
        if (outgoing[p].empty()) pred_order.push_back(p);
        outgoing[p].push_back(k);
    }
    // Links that compete at one file: from a predecessor to several successors, or to a
    // successor from several predecessors. One ambiguity record; every link ambiguous.
    auto compete = [&](std::size_t at_node, const std::vector<std::size_t>& links, bool successors) {
        nb::list names;
        // The shared file is named too, so the record is also listed under its channel.
        std::vector<std::size_t> named{at_node};
        for (std::size_t k : links) {
            const std::size_t other = successors ? r.decisions[k].second : r.decisions[k].first;
            names.append(r.views[other].cid);
            named.push_back(other);
        }
        const char* code = successors ? "competing_successors" : "competing_predecessors";
        nb::dict rec;
        rec[state().kind] = word(code);
        rec[word(successors ? "from" : "to")] = r.views[at_node].cid;
        rec["candidates"] = sorted_list(names);
        add_ambiguity(r, rec, std::move(named));
        for (std::size_t k : links) change(r.decisions[k], Status::ambiguous, code);
    };
    std::vector<std::size_t> succ_order;
    std::vector<std::vector<std::size_t>> incoming(n);
    for (std::size_t p : pred_order) {
        std::vector<std::size_t> options = outgoing[p];
        // For files A, B and C in time order, A has candidates to both B and C. Only the nearest
        // start is kept, so A to C is rejected as intervening_segment and the chain A, B, C
        // remains. Successors that share the nearest start are all kept and then compete. Other
        // kinds skip this and compete with all their successors.
        if (pykit::equal(r.views[p].kind, state().ixml_kind)) {
            nb::object next;
            for (std::size_t k : options) {
                const nb::object& c = r.views[r.decisions[k].second].clock;
                if (!next.is_valid() || pykit::less(c, next)) next = c;
            }
            std::vector<std::size_t> kept;
            for (std::size_t k : options) {
                if (pykit::not_equal(r.views[r.decisions[k].second].clock, next))
                    change(r.decisions[k], Status::rejected, "intervening_segment");
                else
                    kept.push_back(k);
            }
            options = std::move(kept);
        }
        if (options.size() >= 2) {
            compete(p, options, true);
        } else if (options.size() == 1) {
            // Only a link that is its predecessor's sole remaining choice counts at the successor;
            // links already ambiguous or rejected do not create a competition there.
            const std::size_t s = r.decisions[options[0]].second;
            if (incoming[s].empty()) succ_order.push_back(s);
            incoming[s].push_back(options[0]);
        }
    }
    for (std::size_t s : succ_order) {
        if (incoming[s].size() >= 2) compete(s, incoming[s], false);
    }
    for (std::size_t k : candidates) {
        auto& d = r.decisions[k];
        if (d.status != Status::candidate) continue;
        if (tied[d.i] || tied[d.j])
            change(d, Status::ambiguous, "competing_successors");
        else
            change(d, Status::accepted, nullptr);
    }

    validate_clock_epochs(r.nodes, r.decision_list);
    std::vector<std::size_t> accepted;
    for (std::size_t k = 0; k < r.decisions.size(); ++k) {
        auto& d = r.decisions[k];
        if (d.status != Status::accepted) continue;
        nb::object status = d.dict["status"];
        // validate_clock_epochs changes only the dicts, so the enum is brought back in line here
        // before accepted links are used for grouping.
        if (pykit::equal(status, nb::str("accepted")))
            accepted.push_back(k);
        else
            d.status = Status::rejected;
    }

    // Recordings: every unblocked file of one iXML family, plus the accepted links.
    takebounds::UnionFind groups(n);
    pykit::Grouped<std::size_t> families;
    // Files of one iXML capture belong to one recording even with no accepted link between them,
    // for example across a clock reset. Blocked files are left out and cannot hold accepted links,
    // so each ends up in a recording of its own.
    for (std::size_t m = 0; m < n; ++m) {
        const View& v = r.views[m];
        if (!pykit::equal(v.kind, state().ixml_kind) || pykit::truthy(v.node.attr("blocked"))) continue;
        families.at(v.capture).push_back(m);
    }
    for (std::size_t g = 0; g < families.size(); ++g) {
        const std::vector<std::size_t>& fam = families.items(g);
        for (std::size_t k = 1; k < fam.size(); ++k) groups.join(fam[0], fam[k]);
    }
    for (std::size_t k : accepted) groups.join(r.decisions[k].first, r.decisions[k].second);
    const std::vector<std::vector<std::size_t>> recordings = groups.groups();

    nb::list entries;
    for (const auto& members : recordings) {
        nb::dict entry = describe(r, members, accepted);
        // The running number settles equal ids, so the sort does not go on to compare the entry
        // dicts.
        entries.append(nb::make_tuple(entry["recording_id"], entries.size(), entry));
    }
    sorted_list(entries);
    nb::list recording_list;
    for (nb::handle e : entries) recording_list.append(nb::borrow<nb::tuple>(e)[2]);
    nb::list ambiguity_list;
    for (const auto& a : r.ambiguities) ambiguity_list.append(a.record);

    nb::dict document;
    document["resolver_version"] = 1;
    document["recordings"] = recording_list;
    // Holds every pair, rejected ones included, in index order, so the reasons for each missing
    // link stay visible.
    document["decisions"] = r.decision_list;
    document["ambiguities"] = ambiguity_list;
    return document;
}

}  // namespace takebounds_py
