"""Reference session positions of the video clock in Python integers: one case per line of
the file named by argv[1]: "kind floor_present floor pos_now pos_samples host rate stop_present
stop latency_ns now numer denom" (kind 0 editorial, 1 audible). Prints one position a line.
"""
import sys

I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def as_i64(u):
    u %= 2**64
    return u - 2**64 if u >= 2**63 else u


def pos_at(kind, floor_present, floor, pos_now, pos_samples, host, rate, stop_present, stop, latency, now, n, d):
    if kind == 0:
        return floor if floor_present else pos_now
    lo = floor if floor_present else I64_MIN
    lat = latency * 48000 // 1000000000
    if rate != 0:
        dt = as_i64(now - host)
        n2 = n if d != 0 else 1
        d2 = max(d, 1)
        adv = trunc_div(dt * n2 * 48000, d2 * 1000000000)
        v = rate * adv + pos_samples
        if stop_present:
            v = min(v, stop)
        m = v - lat
    else:
        m = pos_now - lat
    return max(min(max(m, I64_MIN), I64_MAX), lo)


def main():
    out = []
    for line in open(sys.argv[1]).read().splitlines():
        out.append(str(pos_at(*(int(x) for x in line.split()))))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
