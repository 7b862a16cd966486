"""Calling a module from many threads at once."""
import threading


def assert_threads_agree(answers, threads=8, rounds=20):
    """Runs answers() `rounds` times on each of `threads` threads started together and checks
    that every run gives what one run on this thread gives."""
    expected = answers()
    results = [None] * threads
    start = threading.Barrier(threads)

    def worker(i):
        start.wait()
        results[i] = [answers() for _ in range(rounds)]

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    assert all(r == expected for rs in results for r in rs)
