#!/usr/bin/env python3
"""Writes the starting corpora of the fuzz targets under fuzz/corpus/.

Run by hand when a seed should be added; the fuzzers grow the corpora from
here and fuzz/run.sh keeps what they find.
"""
import io
import os
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def access():
    frames = [
        "http://localhost:8100", "http://localhost:8100/", "http://localhost:8100/a?b#c",
        "http://127.0.0.1:8100", "http://LOCALHOST:8100/", "http://localhost.:8100/",
        "https://localhost:8100/", "http://localhost:8101/", "http://localhost/",
        "http://a@localhost:8100/", "http://localhost:8100@evil.example/",
        "http://evil.example#@localhost:8100", "http://localhost:08100/",
        "tarnwick://localhost", "tarnwick://localhost/x", "twasset://x/y", "null",
        "blob:http://localhost:8100/1", "data:text/html,x", "http://[::1]:8100/",
        "http:\\\\localhost:8100", "http://localhost:8100\t", "",
    ]
    commands = ["plugin:updater|check", "plugin:window|inner_size", "plugin:window|close",
                "spawn_server", "plugin:__channel__|fetch", "plugin:made|up", "plugin:"]
    labels = [("main", "main"), ("*", ""), ("a*b?c", "axxbyc"), ("**?", "q")]
    n = 0
    for i, f in enumerate(frames):
        c = commands[i % len(commands)]
        w, v = labels[i % len(labels)]
        put("fuzz_access", "seed%02d" % n, "\n".join([f, w, v, c]))
        n += 1
    # The frontend location while another program holds its port (fifth field).
    for f in ["http://localhost:8100", "http://localhost:8100/x", "twasset://y"]:
        put("fuzz_access", "seed%02d" % n, "\n".join([f, "main", "main", "plugin:updater|check", "not ours"]))
        n += 1


def command_args():
    calls = [
        ("spawn_server", ""), ("spawn_server", "{}"), ("spawn_server", '{"character":null}'),
        ("spawn_server", '{"character":""}'), ("spawn_server", '{"character":"abc"}'),
        ("spawn_server", '{"character":7}'), ("spawn_server", "[]"),
        ("kill_server", '{"port":8100}'), ("kill_server", '{"port":"8100"}'),
        ("kill_server", '{"port":70000}'), ("kill_server", '{"port":-1}'),
        ("kill_server", '{"port":1.5}'), ("kill_server", '{"port":18446744073709551615}'),
        ("kill_server", "{}"), ("list_servers", '{"x":[1,{"y":null}]}'),
        ("get_binary_path", "null"), ("Spawn_server", "{}"), ("list_serverss", "{}"),
        ("plugin:updater|check", '{"rid":{"__channel__":4294967295}}'),
        ("spawn_server", "[" * 200 + "]" * 200),
        # What hostile pages sent: repeated keys, keys past the linear
        # look-up, channels in every shape, deep payloads at and past the
        # reader's bound.
        ("kill_server", '{"port":1,"port":"x","port":8100}'),
        ("list_servers", "{" + ",".join('"k%d":%d' % (i, i) for i in range(40)) + ',"k3":null}'),
        ("plugin:event|emit", '{"event":"e","payload":' + "[{\"k\":" * 100 + "0" + "}]" * 100 + "}"),
        ("plugin:event|listen", '{"event":"e","handler":{"__channel__":0},"h2":{"__channel__":-1}}'),
        ("plugin:__channel__|fetch", '{"id":4294967296}'),
        ("plugin:__channel__|close", '{"id":"1"}'),
        ("list_servers", "[" * 16383 + "]" * 16383),
        ("list_servers", "[" * 16384 + "]" * 16384),
    ]
    for i, (name, body) in enumerate(calls):
        message = '{"cmd":"%s"' % name + (',"args":' + body if body else "") + "}"
        put("fuzz_command_args", "seed%02d" % i, message)


def archive_path():
    names = ["bundle/", "bundle/a/b", "./bundle/x", "bundle/../x", "bundle//a/./b", "/etc/passwd",
             "..", "bundle/a/..", "a", "", "bundle/..a/b..", "bundle/.../x"]
    for i, n in enumerate(names):
        put("fuzz_archive_path", "seed%02d" % i, n)


def tar_bytes(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for kind, name, extra in members:
            info = tarfile.TarInfo(name)
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            elif kind == "file":
                data = extra.encode()
                info.size = len(data)
                info.mode = 0o644
                t.addfile(info, io.BytesIO(data))
            elif kind == "sym":
                info.type = tarfile.SYMTYPE
                info.linkname = extra
                t.addfile(info)
            elif kind == "hard":
                info.type = tarfile.LNKTYPE
                info.linkname = extra
                t.addfile(info)
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
                t.addfile(info)
    return buf.getvalue()


def archive_extract():
    cases = {
        "plain": [("dir", "App", None), ("dir", "App/bin", None), ("file", "App/bin/run", "#!/bin/sh\n")],
        "dotdot": [("file", "App/../../outside/canary", "x")],
        "absolute": [("file", "/tmp/tw-fuzz-abs", "x")],
        "symlink_escape": [("sym", "App/out", "../../outside"), ("file", "App/out/canary", "x")],
        "symlink_abs": [("sym", "App/root", "/"), ("file", "App/root/tmp/tw-fuzz-abs", "x")],
        "symlink_then_dir": [("sym", "App/d", "../cwd"), ("dir", "App/d/sub", None)],
        "hardlink_out": [("hard", "App/h", "../outside/canary")],
        "hardlink_in": [("file", "App/f", "data"), ("hard", "App/g", "App/f")],
        "hardlink_sym": [("sym", "App/s", "../../outside/canary"), ("hard", "App/h", "App/s")],
        "replace_dir": [("dir", "App/x", None), ("file", "App/x", "y")],
        "fifo": [("fifo", "App/p", None)],
        "link_chain": [("sym", "App/a", "b"), ("sym", "App/b", "../../outside"), ("file", "App/a/new", "z")],
    }
    for name, members in cases.items():
        put("fuzz_archive_extract", name, tar_bytes(members))


access()
command_args()
archive_path()
archive_extract()
