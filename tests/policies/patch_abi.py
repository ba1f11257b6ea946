"""Writes a copy of a compiled policy module whose ABI minor version global
(the exported i32 global "opa_wasm_abi_minor_version") holds another value.

    python3 patch_abi.py IN.wasm OUT.wasm MINOR

A module compiled for ABI 1.2 or later, relabelled 1.1, is evaluated by the
host through the context calls around "eval" instead of "opa_eval"; the
module's code is unchanged. Only a one-byte constant is replaced by another
one-byte constant (MINOR in -64..63), so no section size changes.
"""
import sys


def uleb(buf, pos):
    result = shift = 0
    while True:
        byte = buf[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return result, pos


def skip_limits(buf, pos):
    flags = buf[pos]
    _, pos = uleb(buf, pos + 1)
    if flags & 1:
        _, pos = uleb(buf, pos)
    return pos


def skip_const_expr(buf, pos):
    op = buf[pos]
    pos += 1
    if op in (0x41, 0x42, 0x23):  # i32.const, i64.const (LEB), global.get (index)
        _, pos = uleb(buf, pos)
    elif op == 0x43:  # f32.const
        pos += 4
    elif op == 0x44:  # f64.const
        pos += 8
    else:
        raise SystemExit(f"unsupported constant expression opcode {op:#x}")
    if buf[pos] != 0x0B:
        raise SystemExit("constant expression longer than one instruction")
    return pos + 1


def sections(buf):
    if buf[:8] != b"\0asm\x01\0\0\0":
        raise SystemExit("not a WebAssembly 1.0 binary module")
    pos = 8
    while pos < len(buf):
        sid = buf[pos]
        size, body = uleb(buf, pos + 1)
        yield sid, body, body + size
        pos = body + size


def name(buf, pos):
    n, pos = uleb(buf, pos)
    return bytes(buf[pos:pos + n]).decode(), pos + n


def patch(buf, minor):
    imported_globals = 0
    global_index = None
    global_section = None
    for sid, start, end in sections(buf):
        if sid == 2:  # imports: count imported globals, which come first in the index space
            count, pos = uleb(buf, start)
            for _ in range(count):
                _, pos = name(buf, pos)
                _, pos = name(buf, pos)
                kind = buf[pos]
                pos += 1
                if kind == 0:
                    _, pos = uleb(buf, pos)
                elif kind == 1:
                    pos = skip_limits(buf, pos + 1)
                elif kind == 2:
                    pos = skip_limits(buf, pos)
                elif kind == 3:
                    imported_globals += 1
                    pos += 2
        elif sid == 6:
            global_section = (start, end)
        elif sid == 7:  # exports
            count, pos = uleb(buf, start)
            for _ in range(count):
                export, pos = name(buf, pos)
                kind = buf[pos]
                index, pos = uleb(buf, pos + 1)
                if export == "opa_wasm_abi_minor_version" and kind == 3:
                    global_index = index
    if global_index is None or global_section is None:
        raise SystemExit("no exported global opa_wasm_abi_minor_version")
    count, pos = uleb(buf, global_section[0])
    for i in range(global_index - imported_globals + 1):
        valtype, pos = buf[pos], pos + 2  # value type, mutability
        if i == global_index - imported_globals:
            # init expression: i32.const <one-byte sleb> end
            if valtype != 0x7F or buf[pos] != 0x41 or buf[pos + 1] & 0x80 or buf[pos + 2] != 0x0B:
                raise SystemExit("opa_wasm_abi_minor_version is not a one-byte i32 constant")
            buf[pos + 1] = minor & 0x7F
            return
        pos = skip_const_expr(buf, pos)


def main():
    src, dst, minor = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if not -64 <= minor <= 63:
        raise SystemExit("MINOR must lie in -64..63")
    buf = bytearray(open(src, "rb").read())
    patch(buf, minor)
    open(dst, "wb").write(buf)


if __name__ == "__main__":
    main()
