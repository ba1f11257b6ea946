"""Where the bytes of a bundle go: its file header and bundle framing, each
capsule's clear header and cipher overhead, and, inside the decrypted
bodies, the cells' own bytes against the framing around them (element
records, byte-string heads, span-tag records, rows) and the column
definitions with their type tags. The bodies are decrypted with the data
keys the service double handed out (ServiceDouble.data_keys()).

    breakdown(bundle_bytes, keys) -> dict of part -> bytes (they add up to
    the bundle's length); a compressed body counts whole, as stored.
"""

def head(buf, at):
    """(major type, argument, bytes of the head) of the item at `at`."""
    b = buf[at]
    major, ai = b >> 5, b & 0x1F
    if ai < 24:
        return major, ai, 1
    size = {24: 1, 25: 2, 26: 4, 27: 8}[ai]
    return major, int.from_bytes(buf[at + 1:at + 1 + size], "big"), 1 + size


def skip(buf, at):
    """The position after the (definite-length) item at `at`."""
    major, arg, n = head(buf, at)
    at += n
    if major in (2, 3):
        return at + arg
    if major == 4:
        for _ in range(arg):
            at = skip(buf, at)
        return at
    if major == 5:
        for _ in range(2 * arg):
            at = skip(buf, at)
        return at
    if major == 6:
        return skip(buf, at)
    return at


def body_parts(body, parts):
    """Adds the parts of one plain body encoding to `parts`."""
    add = lambda key, n: parts.__setitem__(key, parts.get(key, 0) + n)  # noqa: E731
    at = head(body, 0)[2]                              # the body's array head
    add("body framing (heads, hooks)", at)
    end = skip(body, at)                               # capsule tags
    add("body framing (heads, hooks)", end - at)
    at = end
    _, columns, n = head(body, at)
    add("body framing (heads, hooks)", n)
    at += n
    for _ in range(columns):
        end = skip(body, at)
        add("column definitions (with type tags)", end - at)
        at = end
    _, rows, n = head(body, at)
    add("body framing (heads, hooks)", n)
    at += n
    for _ in range(rows):
        _, cells, n = head(body, at)
        add("row heads", n)
        at += n
        for _ in range(cells):
            add("element record heads", 1)              # 82
            _, size, n = head(body, at + 1)
            add("cell byte-string heads", n)
            add("cell bytes", size)
            at += 1 + n + size
            _, spans, n = head(body, at)
            add("span-tag list heads", n)
            at += n
            for _ in range(spans):
                end = skip(body, at)
                add("span-tag records", end - at)
                at = end
    add("body framing (heads, hooks)", skip(body, at) - at)


def breakdown(bundle, keys):
    """Parts of `bundle` -> bytes; `keys` maps capsule id -> data key."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    base58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    parts = {}
    add = lambda key, n: parts.__setitem__(key, parts.get(key, 0) + n)  # noqa: E731
    at = skip(bundle, 0)                               # file header
    add("bundle framing", at)
    start = at
    at += 1 + 1                                        # bundle and its header's heads
    at = skip(bundle, at)                              # domain id
    at = skip(bundle, at)                              # created at
    _, capsules, n = head(bundle, at)
    at += n
    add("bundle framing", at - start)
    for _ in range(capsules):
        start = at
        at += 1 + 1                                    # sealed capsule, header
        at = skip(bundle, at)                          # encrypted dek
        at = skip(bundle, at)                          # kek id
        at = skip(bundle, at)                          # domain id
        _, size, n = head(bundle, at)
        packed = bundle[at + n:at + n + size]
        at += n + size
        bits = int.from_bytes(packed, "big") >> 4          # 22 six-bit characters, padded
        chars = "".join(base58[(bits >> (6 * (21 - i))) & 0x3F] for i in range(22))
        _, size, n = head(bundle, at)
        at += n
        add("capsule headers", at - start)
        sealed = bundle[at:at + size]
        at += size
        add("GCM nonce and tag", 28)
        plain = AESGCM(keys["ca-" + chars]).decrypt(sealed[:12], sealed[12:], None)
        if plain[0] >> 5 == 5:                         # a compressed body: a map
            add("compressed bodies", len(plain))
        else:
            body_parts(plain, parts)
    parts["bundle framing"] += len(bundle) - at
    return parts
