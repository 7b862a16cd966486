#pragma once
// Python's list.sort in plain C++: the same natural runs, binary insertions, powersort merge
// order and galloping merges as CPython 3.11, so the same comparisons are made in the same
// order and give the same permutation. With a comparison that is no order (floats with NaN,
// tuples holding them) that is still Python's permutation, where std::sort and
// std::stable_sort have undefined behaviour; with an order it is any stable sort's.
// Python-free and header-only: cores may use it.
//
// `less(a, b)` is Python's `a < b` on the items (or on their keys). Tuples compare as Python
// compares them: see py_tuple_less.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <numeric>
#include <utility>
#include <vector>

namespace pykit {

namespace listsort_detail {

using Index = std::ptrdiff_t;
inline constexpr Index kMinGallop = 7;

// The run length below which runs are extended by binary insertion: n itself below 64, else
// a length from 32 to 64 that makes n / minrun just under a power of two.
inline Index min_run(Index n) {
    Index r = 0;
    while (n >= 64) {
        r |= n & 1;
        n >>= 1;
    }
    return n + r;
}

// The depth of the boundary between two adjacent runs [s1, s1 + n1) and [s1 + n1, s1 + n1 + n2)
// of a list of n items in the powersort merge tree: the first bit in which the binary
// expansions of their midpoints over n differ (worked on doubled midpoints, which are whole).
inline int run_power(Index s1, Index n1, Index n2, Index n) {
    Index a = 2 * s1 + n1;
    Index b = a + n1 + n2;
    int power = 0;
    for (;;) {
        ++power;
        if (a >= n) {
            a -= n;
            b -= n;
        } else if (b >= n) {
            break;
        }
        a <<= 1;
        b <<= 1;
    }
    return power;
}

template <class T, class Less>
class Sorter {
public:
    Sorter(T* items, Index n, Less& less) : items_(items), n_(n), less_(less) {}

    void run() {
        if (n_ < 2) return;
        const Index minrun = min_run(n_);
        T* lo = items_;
        Index remaining = n_;
        while (remaining > 0) {
            bool descending = false;
            Index len = count_run(lo, lo + remaining, descending);
            if (descending) std::reverse(lo, lo + len);
            if (len < minrun) {
                const Index force = remaining <= minrun ? remaining : minrun;
                binary_insertion(lo, lo + force, lo + len);
                len = force;
            }
            found_new_run(len);
            runs_.push_back({lo - items_, len, 0});
            lo += len;
            remaining -= len;
        }
        while (runs_.size() > 1) {
            std::size_t at = runs_.size() - 2;
            if (at > 0 && runs_[at - 1].len < runs_[at + 1].len) --at;
            merge_at(at);
        }
    }

private:
    struct Run {
        Index start;
        Index len;
        int power;
    };

    bool lt(const T& a, const T& b) { return static_cast<bool>(less_(a, b)); }

    // Sorts [lo, hi) by binary insertion, [lo, start) being sorted already; an item goes
    // after every item it is not less than, so equal items keep their order.
    void binary_insertion(T* lo, T* hi, T* start) {
        if (lo == start) ++start;
        for (; start < hi; ++start) {
            T* left = lo;
            T* right = start;
            do {
                T* mid = left + ((right - left) >> 1);
                if (lt(*start, *mid))
                    right = mid;
                else
                    left = mid + 1;
            } while (left < right);
            T pivot = std::move(*start);
            std::move_backward(left, start, start + 1);
            *left = std::move(pivot);
        }
    }

    // The length of the run at lo: the longest non-descending stretch, or the longest
    // strictly descending one (descending is set then).
    Index count_run(T* lo, T* hi, bool& descending) {
        descending = false;
        ++lo;
        if (lo == hi) return 1;
        Index n = 2;
        if (lt(*lo, *(lo - 1))) {
            descending = true;
            for (++lo; lo < hi && lt(*lo, *(lo - 1)); ++lo) ++n;
        } else {
            for (++lo; lo < hi && !lt(*lo, *(lo - 1)); ++lo) ++n;
        }
        return n;
    }

    // Where key goes in the sorted a[0, n): the k with a[k-1] < key <= a[k], searched by
    // galloping out from hint, then bisecting.
    Index gallop_left(const T& key, const T* a, Index n, Index hint) {
        Index last = 0, ofs = 1;
        if (lt(a[hint], key)) {
            const Index max_ofs = n - hint;
            while (ofs < max_ofs && lt(a[hint + ofs], key)) {
                last = ofs;
                ofs = (ofs << 1) + 1;
            }
            if (ofs > max_ofs) ofs = max_ofs;
            last += hint;
            ofs += hint;
        } else {
            const Index max_ofs = hint + 1;
            while (ofs < max_ofs && !lt(a[hint - ofs], key)) {
                last = ofs;
                ofs = (ofs << 1) + 1;
            }
            if (ofs > max_ofs) ofs = max_ofs;
            const Index k = last;
            last = hint - ofs;
            ofs = hint - k;
        }
        ++last;
        while (last < ofs) {
            const Index mid = last + ((ofs - last) >> 1);
            if (lt(a[mid], key))
                last = mid + 1;
            else
                ofs = mid;
        }
        return ofs;
    }

    // As gallop_left, but after items equal to key: the k with a[k-1] <= key < a[k].
    Index gallop_right(const T& key, const T* a, Index n, Index hint) {
        Index last = 0, ofs = 1;
        if (lt(key, a[hint])) {
            const Index max_ofs = hint + 1;
            while (ofs < max_ofs && lt(key, a[hint - ofs])) {
                last = ofs;
                ofs = (ofs << 1) + 1;
            }
            if (ofs > max_ofs) ofs = max_ofs;
            const Index k = last;
            last = hint - ofs;
            ofs = hint - k;
        } else {
            const Index max_ofs = n - hint;
            while (ofs < max_ofs && !lt(key, a[hint + ofs])) {
                last = ofs;
                ofs = (ofs << 1) + 1;
            }
            if (ofs > max_ofs) ofs = max_ofs;
            last += hint;
            ofs += hint;
        }
        ++last;
        while (last < ofs) {
            const Index mid = last + ((ofs - last) >> 1);
            if (lt(key, a[mid]))
                ofs = mid;
            else
                last = mid + 1;
        }
        return ofs;
    }

    // A new run of length n2 follows the top of the stack: merge the runs below whose
    // boundary lies deeper in the merge tree than the new boundary.
    void found_new_run(Index n2) {
        if (runs_.empty()) return;
        const int power = run_power(runs_.back().start, runs_.back().len, n2, n_);
        while (runs_.size() > 1 && runs_[runs_.size() - 2].power > power) merge_at(runs_.size() - 2);
        runs_.back().power = power;
    }

    // Merges the runs at stack positions i and i + 1.
    void merge_at(std::size_t i) {
        T* a = items_ + runs_[i].start;
        Index na = runs_[i].len;
        T* b = items_ + runs_[i + 1].start;
        Index nb = runs_[i + 1].len;
        runs_[i].len = na + nb;
        if (i + 3 == runs_.size()) runs_[i + 1] = runs_[i + 2];
        runs_.pop_back();
        // Items of a before b's first, and items of b after a's last, are in place already.
        const Index k = gallop_right(*b, a, na, 0);
        a += k;
        na -= k;
        if (na == 0) return;
        nb = gallop_left(a[na - 1], b, nb, nb - 1);
        if (nb <= 0) return;
        if (na <= nb)
            merge_low(a, na, b, nb);
        else
            merge_high(a, na, b, nb);
    }

    // Merges a[0, na) and b[0, nb) (b right after a) front to back, a held aside.
    void merge_low(T* a_in, Index na, T* b, Index nb) {
        tmp_.assign(std::make_move_iterator(a_in), std::make_move_iterator(a_in + na));
        T* dest = a_in;
        T* a = tmp_.data();
        Index gallop = min_gallop_;
        Index acount = 0, bcount = 0, k = 0;
        *dest++ = std::move(*b++);
        if (--nb == 0) goto done;
        if (na == 1) goto last_of_a;
        for (;;) {
            acount = bcount = 0;
            for (;;) {
                if (lt(*b, *a)) {
                    *dest++ = std::move(*b++);
                    ++bcount;
                    acount = 0;
                    if (--nb == 0) goto done;
                    if (bcount >= gallop) break;
                } else {
                    *dest++ = std::move(*a++);
                    ++acount;
                    bcount = 0;
                    if (--na == 1) goto last_of_a;
                    if (acount >= gallop) break;
                }
            }
            ++gallop;
            do {
                gallop -= gallop > 1;
                min_gallop_ = gallop;
                k = gallop_right(*b, a, na, 0);
                acount = k;
                if (k) {
                    dest = std::move(a, a + k, dest);
                    a += k;
                    na -= k;
                    if (na == 1) goto last_of_a;
                    if (na == 0) goto done;  // only with a comparison that is no order
                }
                *dest++ = std::move(*b++);
                if (--nb == 0) goto done;
                k = gallop_left(*a, b, nb, 0);
                bcount = k;
                if (k) {
                    dest = std::move(b, b + k, dest);
                    b += k;
                    nb -= k;
                    if (nb == 0) goto done;
                }
                *dest++ = std::move(*a++);
                if (--na == 1) goto last_of_a;
            } while (acount >= kMinGallop || bcount >= kMinGallop);
            ++gallop;
            min_gallop_ = gallop;
        }
    done:
        std::move(a, a + na, dest);
        return;
    last_of_a:
        dest = std::move(b, b + nb, dest);
        *dest = std::move(*a);
    }

    // Merges a[0, na) and b[0, nb) (b right after a) back to front, b held aside.
    void merge_high(T* a_base, Index na, T* b_in, Index nb) {
        tmp_.assign(std::make_move_iterator(b_in), std::make_move_iterator(b_in + nb));
        T* dest = b_in + nb - 1;
        T* b_base = tmp_.data();
        T* b = b_base + nb - 1;
        T* a = a_base + na - 1;
        Index gallop = min_gallop_;
        Index acount = 0, bcount = 0, k = 0;
        *dest-- = std::move(*a--);
        if (--na == 0) goto done;
        if (nb == 1) goto first_of_b;
        for (;;) {
            acount = bcount = 0;
            for (;;) {
                if (lt(*b, *a)) {
                    *dest-- = std::move(*a--);
                    ++acount;
                    bcount = 0;
                    if (--na == 0) goto done;
                    if (acount >= gallop) break;
                } else {
                    *dest-- = std::move(*b--);
                    ++bcount;
                    acount = 0;
                    if (--nb == 1) goto first_of_b;
                    if (bcount >= gallop) break;
                }
            }
            ++gallop;
            do {
                gallop -= gallop > 1;
                min_gallop_ = gallop;
                k = na - gallop_right(*b, a_base, na, na - 1);
                acount = k;
                if (k) {
                    dest -= k;
                    a -= k;
                    std::move_backward(a + 1, a + 1 + k, dest + 1 + k);
                    na -= k;
                    if (na == 0) goto done;
                }
                *dest-- = std::move(*b--);
                if (--nb == 1) goto first_of_b;
                k = nb - gallop_left(*a, b_base, nb, nb - 1);
                bcount = k;
                if (k) {
                    dest -= k;
                    b -= k;
                    std::move(b + 1, b + 1 + k, dest + 1);
                    nb -= k;
                    if (nb == 1) goto first_of_b;
                    if (nb == 0) goto done;  // only with a comparison that is no order
                }
                *dest-- = std::move(*a--);
                if (--na == 0) goto done;
            } while (acount >= kMinGallop || bcount >= kMinGallop);
            ++gallop;
            min_gallop_ = gallop;
        }
    done:
        std::move(b_base, b_base + nb, dest - (nb - 1));
        return;
    first_of_b:
        std::move_backward(a + 1 - na, a + 1, dest + 1);
        dest -= na;
        *dest = std::move(*b);
    }

    T* items_;
    Index n_;
    Less& less_;
    std::vector<T> tmp_;
    std::vector<Run> runs_;
    Index min_gallop_ = kMinGallop;
};

}  // namespace listsort_detail

// items.sort(reverse=reverse) with `less` as the items' `<`: Python's permutation, whatever
// the comparison.
template <class T, class Less>
void list_sort(std::vector<T>& items, Less less, bool reverse = false) {
    const auto n = static_cast<listsort_detail::Index>(items.size());
    if (reverse) std::reverse(items.begin(), items.end());
    listsort_detail::Sorter<T, Less>(items.data(), n, less).run();
    if (reverse) std::reverse(items.begin(), items.end());
}

template <class T>
void list_sort(std::vector<T>& items, bool reverse = false) {
    list_sort(items, [](const T& a, const T& b) { return a < b; }, reverse);
}

// sorted(range(n), key=key, reverse=reverse) where less_keys(i, j) is key(i) < key(j).
template <class LessKeys>
std::vector<std::size_t> list_sorted_order(std::size_t n, LessKeys less_keys, bool reverse = false) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    list_sort(order, less_keys, reverse);
    return order;
}

// The middle of values sorted as Python sorts them (statistics.median): the middle value, or
// the mean of the two middle values for an even count. NaN has no place of its own: the
// result is whatever Python's order puts in the middle. values must not be empty.
inline double list_median(std::vector<double> values) {
    list_sort(values);
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Python's (a0, a1) < (b0, b1) for pairs of floats: the first pair of items that are not
// equal decides by <; equal pairs are not less.
inline bool py_tuple_less(double a0, double a1, double b0, double b1) {
    if (!(a0 == b0)) return a0 < b0;
    return a1 < b1;
}

}  // namespace pykit
