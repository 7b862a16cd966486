"""Comparing an operation of the kit with the Python expression it stands for."""


def outcome(fn, *args, **kwargs):
    """('ok', result) or ('raise', exception type, message)."""
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as e:  # the outcome is what is compared
        return ("raise", type(e), str(e))


def _key(result):
    # Floats by repr, so that NaN equals NaN and -0.0 differs from 0.0.
    if result[0] == "ok" and isinstance(result[1], float):
        return ("ok", type(result[1]), repr(result[1]))
    return result


def same_outcome(kit, python, *args, **kwargs):
    got, want = outcome(kit, *args, **kwargs), outcome(python, *args, **kwargs)
    assert _key(got) == _key(want), (args, kwargs, got, want)
    return got
