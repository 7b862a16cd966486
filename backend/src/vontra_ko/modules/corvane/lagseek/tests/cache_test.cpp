/*
 * Exercises the run cache and the plan counter through their public calls. The early tests pass in
 * small fake builds whose size is stated by hand, so charged, building and peak bytes can be
 * checked as exact numbers after borrowing, releasing, evicting and closing. Where two threads
 * must meet on one key, a gate holds the first build open until the second thread is waiting on
 * it. The later tests feed generated float signals through the cache and compare each served
 * correlation with the same pair computed without it.
 */
#include "cache.h"

#include <gtest/gtest.h>
#include "testing/draws.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <random>
#include <thread>
#include <vector>

namespace {

using lagseek::BuildResult;
using lagseek::CacheKey;
using lagseek::KeyKind;
using lagseek::RunCache;

struct Blob final : lagseek::Prepared {
    explicit Blob(int v) : value(v) {}
    int value;
};

// The size is simply what the build reports, unrelated to the real size of the Blob, so a test can
// choose any charge it needs.
BuildResult blob(int v, std::size_t size) {
    return {std::make_shared<Blob>(v), size};
}

CacheKey key(std::uintptr_t id) {
    return CacheKey{KeyKind::norm, id};
}

// Each call allocates a new object, so two owners differ by address even if their tags are equal.
std::shared_ptr<const void> owner(int tag) {
    return std::make_shared<int>(tag);
}

// Holds builds until opened.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lk(m);
        // The predicate covers spurious wakeups and a gate that was opened before the wait began.
        // The gate never shuts again, so later builds pass straight through.
        cv.wait(lk, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lk(m);
            open = true;
        }
        cv.notify_all();
    }
};

// Runs `first` until the cache holds an entry, then `second` until it has two borrowers,
// then opens the gate and joins both.
template <class A, class B>
void producer_and_waiter(RunCache& c, Gate& gate, A first, B second) {
    // The build must block on the gate. The entry then appears while its build is still running,
    // which is what the next loop waits to see.
    std::thread producer(first);
    while (c.stats().entries == 0) std::this_thread::yield();
    // A thread waiting for another's build already counts as a borrower, so a count of two proves
    // that the waiter has joined the running build. If `second` never borrowed, the loop below
    // would spin forever.
    std::thread waiter(second);
    while (c.stats().borrowers < 2) std::this_thread::yield();
    gate.release();
    producer.join();
    waiter.join();
}

TEST(RunCache, ConstructionChecksAndClamps) {
    EXPECT_THROW(RunCache(-1, 128, true), lagseek::InvalidBudget);
    EXPECT_THROW(RunCache(0, 0, true), lagseek::InvalidBudget);
    RunCache c(1'000'000'000, 500, true);
    // Values that are too large are lowered rather than refused: 1,000,000,000 becomes 268435456
    // (256 * 1024 * 1024), and 500 entries become 128.
    EXPECT_EQ(c.budget_bytes(), 268435456);
    EXPECT_EQ(c.max_entries(), 128);
    RunCache zero(0, 1, true);
    auto o = owner(1);
    auto b = zero.borrow(key(1), o, 8, [] { return blob(1, 4); });
    EXPECT_FALSE(b.has_entry());  // nothing fits a zero budget
    auto s = zero.stats();
    EXPECT_EQ(s.charged_bytes + s.peak_bytes + s.entries, 0);
}

TEST(RunCache, OneBuildSharedByConcurrentBorrowers) {
    RunCache c(1 << 20, 8, true);
    auto o = owner(1);
    Gate gate;
    std::atomic<int> builds{0};
    auto build = [&] {
        ++builds;
        gate.wait();
        return blob(7, 100);
    };
    // Declared outside the threads so that both borrows outlive them and still count in the stats
    // read after the join.
    RunCache::Borrow first, second;
    std::int64_t building = 0;
    producer_and_waiter(
        c, gate, [&] { first = c.borrow(key(1), o, 200, build); },
        [&] {
            // Read before this thread borrows, while the producer is held at the gate, so the 200
            // is the producer's reservation alone.
            building = c.stats().building_bytes;
            second = c.borrow(key(1), o, 200, build);
        });
    EXPECT_EQ(building, 200);
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(first.value().get(), second.value().get());
    auto s = c.stats();
    // When the build ends, its reservation of 200 gives way to the reported size of 100. The peak
    // stays at 200 because reservations count towards it.
    EXPECT_EQ(s.charged_bytes, 100);
    EXPECT_EQ(s.building_bytes, 0);
    EXPECT_EQ(s.peak_bytes, 200);
    EXPECT_EQ(s.borrowers, 2);
    first.release();
    second.release();
    EXPECT_EQ(c.stats().borrowers, 0);
    EXPECT_EQ(c.stats().entries, 1);  // stays cached while the cache is open
}

TEST(RunCache, FailedBuildReachesWaitersAndIsNotCached) {
    RunCache c(1 << 20, 8, true);
    auto o = owner(1);
    Gate gate;
    // The addresses are only compared, never dereferenced, as the exception may be gone once both
    // handlers have finished.
    const std::exception* seen[2] = {nullptr, nullptr};
    auto failing = [&]() -> BuildResult {
        gate.wait();
        throw std::runtime_error("build failed");
    };
    auto run = [&](int i) {
        try {
            c.borrow(key(1), o, 64, failing);
        } catch (const std::runtime_error& e) {
            seen[i] = &e;  // the very same stored exception object in both threads
        }
    };
    producer_and_waiter(
        c, gate, [&] { run(0); }, [&] { run(1); });
    // Without this check two null pointers would compare equal and the test would pass with
    // nothing caught.
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    auto s = c.stats();
    EXPECT_EQ(s.charged_bytes, 0);
    EXPECT_EQ(s.building_bytes, 0);
    EXPECT_EQ(s.entries, 0);
    int builds = 0;
    auto again = c.borrow(key(1), o, 64, [&] {
        ++builds;
        return blob(1, 8);
    });
    EXPECT_EQ(builds, 1);
    EXPECT_NE(again.value(), nullptr);
}

TEST(RunCache, ReservationNoValueOwnerAndClosedCache) {
    RunCache c(1 << 20, 8, true);
    auto o = owner(1);
    // One byte over the reservation fails. The next borrow of the same key builds exactly 100 and
    // succeeds, so the bound is inclusive and the failure left nothing behind.
    EXPECT_THROW(c.borrow(key(1), o, 100, [] { return blob(1, 101); }), lagseek::ReservationExceeded);
    EXPECT_EQ(c.stats().charged_bytes, 0);
    EXPECT_NE(c.borrow(key(1), o, 100, [] { return blob(1, 100); }).value(), nullptr);

    int builds = 0;
    auto none = [&] {
        ++builds;
        return BuildResult{};
    };
    {
        // The scope ends this borrow before the next one starts, so the second lookup finds an
        // idle entry. has_entry() tells a cached "no value" apart from a borrow that was not
        // served, as both give a null value.
        auto b = c.borrow(key(2), o, 100, none);
        EXPECT_TRUE(b.has_entry());
        EXPECT_EQ(b.value(), nullptr);
    }
    {
        auto b = c.borrow(key(2), o, 100, none);
        EXPECT_EQ(b.value(), nullptr);
    }
    EXPECT_EQ(builds, 1);  // no value is cached too, with size 0

    auto other = owner(2);
    EXPECT_THROW(c.borrow(key(1), other, 100, none), lagseek::OwnerMismatch);
    c.set_check_owner(false);
    EXPECT_NO_THROW(c.borrow(key(1), other, 100, none));

    c.close();
    EXPECT_EQ(c.stats().entries, 0);
    auto after = c.borrow(key(1), o, 100, [] { return blob(1, 1); });
    EXPECT_FALSE(after.has_entry());
}

TEST(RunCache, RoomEvictsIdleEntriesFromTheFront) {
    RunCache c(300, 8, true);
    auto o = owner(1);
    // Each returned borrow is a temporary that is released at the end of its statement, which
    // leaves three idle entries filling the budget: 3 * 100 = 300.
    for (std::uintptr_t id = 1; id <= 3; ++id) c.borrow(key(id), o, 100, [] { return blob(0, 100); });
    auto held = c.borrow(key(4), o, 0, [] { return blob(0, 0); });  // borrowed, size 0
    c.with_lock([&](auto& evicted) {
        EXPECT_FALSE(c.room_locked(301, evicted));  // larger than the budget: nothing evicted
        EXPECT_TRUE(evicted.empty());
        // 300 charged plus 150 is 450. Dropping entry 1 gives 350, still too much; dropping entry
        // 2 gives 250, which fits, so entry 3 stays.
        EXPECT_TRUE(c.room_locked(150, evicted));  // evicts 1 and 2
        EXPECT_EQ(evicted.size(), 2u);
        return 0;
    });
    EXPECT_EQ(c.stats().charged_bytes, 100);
    // Entry cap: a full map of busy entries has no room.
    RunCache capped(1 << 20, 2, true);
    // Only 20 of about a million bytes are used, so the third borrow is refused by the entry cap
    // and not by the budget.
    auto b1 = capped.borrow(key(1), o, 10, [] { return blob(0, 10); });
    auto b2 = capped.borrow(key(2), o, 10, [] { return blob(0, 10); });
    EXPECT_FALSE(capped.borrow(key(3), o, 10, [] { return blob(0, 10); }).has_entry());
    // Two idle evicted, then only a borrowed one left while still over budget: false, and
    // the two stay evicted.
    RunCache tight(300, 8, true);
    tight.borrow(key(1), o, 100, [] { return blob(0, 100); });
    tight.borrow(key(2), o, 100, [] { return blob(0, 100); });
    auto busy = tight.borrow(key(3), o, 100, [] { return blob(0, 100); });
    tight.with_lock([&](auto& evicted) {
        // 300 + 250 = 550. Evicting both idle entries brings it to 350, still over 300, and the
        // last entry is borrowed.
        EXPECT_FALSE(tight.room_locked(250, evicted));
        EXPECT_EQ(evicted.size(), 2u);
        return 0;
    });
    EXPECT_EQ(tight.stats().entries, 1);
}

TEST(RunCache, CloseKeepsBorrowedEntriesUntilReleased) {
    RunCache c(1 << 20, 8, true);
    auto o = owner(1);
    c.borrow(key(1), o, 10, [] { return blob(0, 10); });
    c.borrow(key(2), o, 10, [] { return blob(0, 10); });
    auto held = c.borrow(key(3), o, 10, [] { return blob(0, 10); });
    c.close();
    auto s = c.stats();
    EXPECT_EQ(s.entries, 1);
    EXPECT_EQ(s.borrowers, 1);
    // Closing twice is allowed and does not drop the entry that is still borrowed.
    c.close();
    EXPECT_EQ(c.stats().entries, 1);
    held.release();
    s = c.stats();
    EXPECT_EQ(s.entries, 0);
    EXPECT_EQ(s.charged_bytes, 0);
    // The peak of three entries of 10 bytes survives both the close and the last release.
    EXPECT_EQ(s.peak_bytes, 30);
}

TEST(PlanCounter, CountsUpToTheKeyLimit) {
    lagseek::PlanCounter counter;
    // Fills the counter with 4096 different keys, each seen once. Only key 1 is seen again, and
    // being the sole hot key shows that one sighting is not enough and two are.
    for (std::uintptr_t id = 1; id <= 4096; ++id) counter.count({id, 8, false});
    counter.count({1, 8, false});     // counted key keeps counting
    counter.count({9999, 8, false});  // new key beyond the limit: not counted
    counter.count({9999, 8, false});
    auto hot = counter.hot();
    EXPECT_EQ(hot->size(), 1u);
    EXPECT_TRUE(hot->contains({1, 8, false}));
}

// Signals as the module hands them over: contiguous float32 with an owner.
struct TestSignal {
    std::shared_ptr<std::vector<float>> samples;
    lagseek::Source source() const {
        // The owner shares ownership of the vector, so the samples stay alive as long as the
        // source does. The raw data pointer also relies on the vector not being resized.
        return lagseek::Source{samples->data(), samples->size(),
                               std::shared_ptr<const void>(samples, samples.get())};
    }
};

std::vector<TestSignal> make_signals(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    draws::Normal<float> g;
    std::vector<TestSignal> out;
    for (std::size_t i = 0; i < count; ++i) {
        // Every signal gets its own length: 200, 337, 474, 611 and so on. The fixed seed makes the
        // samples repeatable.
        auto v = std::make_shared<std::vector<float>>(200 + 137 * i);
        for (auto& x : *v) x = g(rng);
        out.push_back({v});
    }
    return out;
}

// Reference result computed without the cache, copied into a vector of its own so that later use
// of the workspace cannot change it.
std::vector<float> direct(const TestSignal& m, const TestSignal& c) {
    auto corr = lagseek::correlate_signals(
        lagseek::Signal{lagseek::Strided<float>{m.samples->data(), 1, m.samples->size()}},
        lagseek::Signal{lagseek::Strided<float>{c.samples->data(), 1, c.samples->size()}},
        lagseek::thread_workspace());
    return {corr.begin(), corr.end()};
}

TEST(RunCache, CorrelationEqualsTheDirectPathBitForBit) {
    auto sig = make_signals(4, 5);
    for (bool fft : {true, false}) {
        for (bool planned : {false, true}) {
            RunCache c(1 << 26, 128, fft);
            if (planned) {
                lagseek::PlanCounter counter;
                for (auto& a : sig)
                    for (auto& b : sig) {
                        auto n = lagseek::correlation_fft_length(a.samples->size(), b.samples->size());
                        counter.count({a.source().id(), n, false});
                        counter.count({b.source().id(), n, true});
                    }
                // The plan is published before the first correlation, so both passes run with it
                // in place.
                c.publish_plan(counter.hot());
            }
            // The second pass meets whatever the first left cached, so both fresh and reused
            // entries are compared.
            for (int pass = 0; pass < 2; ++pass)
                for (auto& a : sig)
                    for (auto& b : sig) {
                        auto corr = c.correlation(a.source(), b.source(), lagseek::thread_workspace());
                        const std::size_t na = a.samples->size(), nb = b.samples->size();
                        ASSERT_TRUE(corr) << na << " by " << nb << (fft ? ", fft" : "") << (planned ? ", planned" : "");
                        // Copied before direct() runs, since that call uses the same thread's
                        // workspace. The comparison is exact, with no tolerance.
                        std::vector<float> got(corr->begin(), corr->end());
                        ASSERT_EQ(got, direct(a, b)) << na << " by " << nb << (fft ? ", fft" : "")
                                                     << (planned ? ", planned" : "");
                    }
            EXPECT_EQ(c.stats().borrowers, 0);
            c.close();
            EXPECT_FALSE(c.correlation(sig[0].source(), sig[1].source(), lagseek::thread_workspace()));
            EXPECT_EQ(c.stats().charged_bytes, 0);
        }
    }
    // A silent signal is cached as no value and the pair is not served.
    RunCache c(1 << 26, 128, true);
    TestSignal silent{std::make_shared<std::vector<float>>(50, 0.0f)};
    EXPECT_FALSE(c.correlation(sig[0].source(), silent.source(), lagseek::thread_workspace()));
}

// Sixteen threads measure pairs through one small cache at once (also under ThreadSanitizer).
TEST(RunCache, ConcurrentCorrelationsUnderATightBudget) {
    auto sig = make_signals(6, 9);
    std::vector<std::vector<float>> expected;
    for (auto& a : sig)
        for (auto& b : sig) expected.push_back(direct(a, b));
    // Six signals compete for 4 entries and 4096 bytes, while the longest signal alone holds 885
    // floats, or 3540 bytes.
    RunCache c(4 << 10, 4, true);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0}, served{0};
    for (int t = 0; t < 16; ++t) {
        // `t` is captured by value because the loop changes it. The rest is captured by reference
        // and must outlive the threads, which the joins below ensure.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (std::size_t i = 0; i < sig.size(); ++i) {
                    // Shifts the partner by thread and round so that threads ask for different
                    // pairs at once: i = 4, t = 5, round = 2 gives 11 % 6 = 5.
                    std::size_t j = (i + static_cast<std::size_t>(t + round)) % sig.size();
                    auto& ws = lagseek::thread_workspace();
                    auto corr = c.correlation(sig[i].source(), sig[j].source(), ws);
                    std::vector<float> got;
                    if (corr) {
                        ++served;
                        got.assign(corr->begin(), corr->end());
                    } else {
                        // An empty result is allowed under this budget, and the caller then
                        // computes the pair directly.
                        got = direct(sig[i], sig[j]);
                    }
                    // `expected` is filled row by row, so pair (2, 3) of six signals sits at 2 * 6
                    // + 3 = 15.
                    if (got != expected[i * sig.size() + j]) ++mismatches;
                    auto s = c.stats();
                    if (s.charged_bytes > c.budget_bytes() || s.entries > 4) ++mismatches;
                }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Guards against a run in which every pair took the direct path and the cache was never
    // tested.
    EXPECT_GT(served.load(), 0);
    c.close();
    auto s = c.stats();
    EXPECT_EQ(s.charged_bytes, 0);
    EXPECT_EQ(s.building_bytes, 0);
    EXPECT_EQ(s.entries, 0);
    EXPECT_LE(s.peak_bytes, 4 << 10);
}

}  // namespace
