"""Running out of descriptors or memory: each call gives its whole result or raises, and gives
the whole result again once the limit is lifted. Each case runs in a child interpreter."""

import json
import os
import subprocess
import sys

import pytest

import vuzevuz
from acqtools import UNDER_ASAN, make_acquisition, metadata_text, write_blob
from formats import ysk16_block as block, ysk16_event as event

BIG = 1 << 18  # samples of the large event: 512 KiB of raw bytes


@pytest.fixture(scope="module")
def top(tmp_path_factory):
    """"top/run": three chunks of two small events and a pedestal blob, beside "top/other";
    "big": one large event; "long_text": a "metadata.yml" holding one text of 4 MiB."""
    d = tmp_path_factory.mktemp("exhaustion")
    small = [[event([block(0, 0, [2 * c + e + 1])]) for e in range(2)] for c in range(3)]
    root = make_acquisition(d / "top" / "run", chunks=small)
    write_blob(root, "pedestals_calibration", {"data": [[[0.5]]]})
    make_acquisition(d / "top" / "other")
    make_acquisition(d / "big", chunks=[[event([block(0, 0, [k % 1000 for k in range(BIG)])])]], samples=BIG)
    text = metadata_text("ysk16", 1, 1, 1, registers=f'{{r: "{"x" * (1 << 22)}"}}')
    make_acquisition(d / "long_text", metadata=text)
    return str(d)


# Every call, each made between setting a limit and lifting it, and its outcome summed up once the
# limit is lifted: "whole" when its result equals the one without a limit, else the exception's
# class and errno.
CALLS = r"""
import functools, gc, hashlib, json, operator, os, resource, sys
sys.path.insert(0, {tests!r})
{prelude}
import vuzevuz
d = {top!r}
top, root = d + "/top", d + {which!r}
acq = vuzevuz.Acquisition(root)
last = len(acq) - 1
# A collection while a call runs could run Python code of its own.
gc.disable()

def files(out):
    found = {{}}
    for f in sorted(os.listdir(out)):
        with open(os.path.join(out, f), "rb") as data:
            found[f] = hashlib.sha1(data.read()).hexdigest()
    return found

def summary(ev):
    return [len(ev["data"][0]), ev["data"][0][0], ev["data"][0][-1]]

def events(evs):
    return [summary(e) for e in evs]

def export(corrected):
    out = os.path.join({scratch!r}, "corrected" if corrected else "plain")
    os.mkdir(out)
    return vuzevuz.export_csv, (acq, range(last + 1), out, corrected), out, None

# Each call: what is called (one of the module's functions, or a builtin calling straight into
# it), its arguments, the directory it writes into (emptied before each call), and what turns its
# result into the one compared. All is made beforehand: while memory runs out no Python code
# runs, which some interpreters do not survive (a debug build of 3.11 fails an assertion).
CALLS = {{
    "len": (len, (acq,), None, None),
    "chunk_count": (getattr, (acq, "chunk_count"), None, None),
    "index": (operator.getitem, (acq, last), None, summary),
    "raw_event": (acq.raw_event, (last,), None, lambda ev: hashlib.sha1(ev["rawdata"]).hexdigest()),
    "slice": (operator.getitem, (acq, slice(None)), None, events),
    "iteration": (list, (acq,), None, events),
    "export": export(False),
    "export, corrected": export(True),
    "listing": (vuzevuz.list_acquisitions, (top,), None, lambda found: sorted(a.path for a in found)),
    "construct": (vuzevuz.Acquisition, (root,), None, lambda a: a.chunk_count),
    "blob": (getattr, (acq, "pedestals_calibration"), None, None),
}}

def compared(name, result):
    _, _, out, view = CALLS[name]
    return files(out) if out else view(result) if view else result

def unlimited():
    pass

def attempt(name, limit=unlimited, lift=unlimited):
    fn, args, out, _ = CALLS[name]
    if out:
        for f in os.listdir(out):
            os.remove(os.path.join(out, f))
    result = error = None
    limit()
    try:
        result = fn(*args)
    except Exception as e:
        error = e
    finally:
        lift()
    if error is not None:
        return type(error).__name__ + " " + str(getattr(error, "errno", None))
    return "whole" if compared(name, result) == whole[name] else "short"

whole = {{name: compared(name, fn(*args)) for name, (fn, args, _, _) in CALLS.items()}}
"""


# Takes every free descriptor, then gives the `free` lowest back; release() gives back the rest.
HOLDING = r"""
held = []

def hold(free):
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    for fd in held[:free]:
        os.close(fd)
    del held[:free]

def release():
    for fd in held:
        os.close(fd)
    held.clear()
"""


NOFILE_SCRIPT = CALLS + HOLDING + r"""
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))

seen = {{name: {{}} for name in CALLS}}
for free in range(5):
    for name in CALLS:
        seen[name][free] = attempt(name, functools.partial(hold, free), release)
seen["lifted"] = sorted({{attempt(name) for name in CALLS}})
print(json.dumps(seen))
"""


def run(script, top, scratch, which="/top/run", env=None, prelude=""):
    """Runs `script` in a child interpreter; `prelude` runs before the module is first used."""
    script = script.format(tests=os.path.dirname(__file__), top=top, scratch=str(scratch), which=which,
                           prelude=prelude)
    res = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, **(env or {})),
                         capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout)


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer runtime needs descriptors of its own to check memory")
def test_out_of_descriptors_raises(top, tmp_path):
    """With no descriptor left every call raises OSError(EMFILE); with a few left each call gives
    the whole result or raises; with enough, and once the limit is lifted, all are whole."""
    seen = run(NOFILE_SCRIPT, top, tmp_path)
    assert seen.pop("lifted") == ["whole"]
    for name, by_free in seen.items():
        assert by_free["0"] == "OSError 24", name
        assert by_free["4"] == "whole", name
        assert set(by_free.values()) <= {"whole", "OSError 24"}, (name, by_free)


# With standard input closed, descriptor 0 is the only free one, in two ways: the soft limit at 3,
# or every descriptor from 3 on held. A file opened there could not be kept; each call is made so,
# and where no descriptor at all is free. Standard input stays closed, and nothing is left open.
LOW_SCRIPT = CALLS + HOLDING + r"""
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
usual = (min(256, hard), hard)
resource.setrlimit(resource.RLIMIT_NOFILE, usual)
os.close(0)
before = os.listdir("/proc/self/fd")

WAYS = {{
    "soft limit 3": (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (3, hard)),
                     lambda: resource.setrlimit(resource.RLIMIT_NOFILE, usual)),
    "held from 3": (functools.partial(hold, 1), release),
    "none free": (functools.partial(hold, 0), release),
}}
seen = {{name: {{}} for name in CALLS}}
for way, (limit, lift) in WAYS.items():
    for name in CALLS:
        seen[name][way] = attempt(name, limit, lift)
        try:
            os.fstat(0)
            seen[name][way] += ", standard input open"
        except OSError:
            pass
seen["lifted"] = sorted({{attempt(name) for name in CALLS}})
seen["left open"] = sorted(set(os.listdir("/proc/self/fd")) - set(before))
print(json.dumps(seen))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer runtime needs descriptors of its own to check memory")
def test_only_standard_input_free_is_as_none_free(top, tmp_path):
    seen = run(LOW_SCRIPT, top, tmp_path)
    assert seen.pop("lifted") == ["whole"]
    assert seen.pop("left open") == []
    for name, by_way in seen.items():
        assert by_way == dict.fromkeys(by_way, "OSError 24"), name


# An export of two blocks, block 0 into a named pipe. The reader takes all of block 0 but its last
# two pipefuls, so that the export still writes it; then it leaves descriptor 0 as the only free
# one (`way`), or none, and the soft limit below the export's descriptor on the pipe, which is
# freed before block 1's file opens. Then it reads the rest.
BETWEEN_SCRIPT = r"""
import fcntl, json, os, resource, select, threading
""" + HOLDING + r"""
import vuzevuz
acq = vuzevuz.Acquisition({root!r})
fifo, way, total = {fifo!r}, {way!r}, {total}
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
usual = (min(256, hard), hard)
resource.setrlimit(resource.RLIMIT_NOFILE, usual)
# The export's descriptors lie above these.
low = [os.open("/dev/null", os.O_RDONLY) for _ in range(8)]
pipe = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
os.set_blocking(pipe, True)
size = fcntl.fcntl(pipe, fcntl.F_SETPIPE_SZ, 4096)
os.close(0)
before = os.listdir("/proc/self/fd")
got = bytearray()

def export_descriptor():
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{{fd}}") != fifo:
                continue
            with open(f"/proc/self/fdinfo/{{fd}}") as f:
                flags = int(f.read().split("flags:")[1].split()[0], 8)
        except OSError:
            continue
        if flags & os.O_ACCMODE == os.O_WRONLY:
            return int(fd)

def read_until(n):
    while len(got) < n:
        # Waits for the export's bytes: a pipe that no writer has opened yet reads as ended.
        select.select([pipe], [], [])
        part = os.read(pipe, min(65536, n - len(got)))
        if not part:
            break
        got.extend(part)

def reader():
    read_until(total - 2 * size)
    writer = export_descriptor()
    if way == "soft limit 3":
        resource.setrlimit(resource.RLIMIT_NOFILE, (3, hard))
    else:
        hold(1 if way == "held from 3" else 0)
        resource.setrlimit(resource.RLIMIT_NOFILE, (writer, hard))
    read_until(total + 1)

t = threading.Thread(target=reader)
t.start()
try:
    outcome = repr(vuzevuz.export_csv(acq, [0] * 1001, os.path.dirname(fifo), False))
except Exception as e:
    outcome = type(e).__name__ + ": " + str(e)
t.join()
release()
resource.setrlimit(resource.RLIMIT_NOFILE, usual)
try:
    os.fstat(0)
    outcome += ", standard input open"
except OSError:
    pass
for fd in low + [pipe]:
    os.close(fd)
print(json.dumps([outcome, len(got), sorted(set(os.listdir("/proc/self/fd")) - set(before))]))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer runtime needs descriptors of its own to check memory")
@pytest.mark.parametrize("existing", [b"kept, every byte\n", None], ids=["existing", "absent"])
def test_block_file_that_cannot_be_kept_is_left_as_it_was(tmp_path, existing):
    """Where block 1's file could only open on descriptor 0, the export fails as where no
    descriptor is free, and the file is neither created nor emptied."""
    root = tmp_path / "run"
    make_acquisition(root, [[event([block(0, 0, list(range(64))), block(1, 0, list(range(64)))])]],
                     channels=2, samples=64)
    (tmp_path / "expected").mkdir()
    vuzevuz.export_csv(vuzevuz.Acquisition(root), [0] * 1000, tmp_path / "expected", False)
    total = (tmp_path / "expected" / "run (chunk 0).csv").stat().st_size
    assert total > 1 << 19  # many pipefuls, whatever the page size
    seen = {}
    for way in ("soft limit 3", "held from 3", "none free"):
        out = tmp_path / way
        out.mkdir()
        os.mkfifo(out / "run (chunk 0).csv")
        if existing is not None:
            (out / "run (chunk 1).csv").write_bytes(existing)
        script = BETWEEN_SCRIPT.format(root=str(root), fifo=str(out / "run (chunk 0).csv"), way=way, total=total)
        res = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
        assert res.returncode == 0, res.stderr
        seen[way], got, left_open = json.loads(res.stdout)
        assert got == total, way
        assert left_open == [], way
        block1 = out / "run (chunk 1).csv"
        assert (block1.read_bytes() if block1.exists() else None) == existing, way
    assert seen == dict.fromkeys(seen, "ExportError: Could not export: unknown")


# The address space is held to what the process uses now plus `room`, for rooms from none to
# 64 MiB; every call is made at every room.
AS_SCRIPT = CALLS + r"""
CALLS["long text"] = (vuzevuz.Acquisition, (d + "/long_text",), None, lambda a: type(a).__name__)
whole["long text"] = "Acquisition"

def in_use():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

_, hard = resource.getrlimit(resource.RLIMIT_AS)
lift = functools.partial(resource.setrlimit, resource.RLIMIT_AS, (hard, hard))
seen = {{name: set() for name in CALLS}}
for room in range(0, 64 << 20, 4 << 20):
    for name in CALLS:
        seen[name].add(attempt(name, lambda: resource.setrlimit(resource.RLIMIT_AS, (in_use() + room, hard)), lift))
out = {{name: sorted(v) for name, v in seen.items()}}
out["lifted"] = sorted({{attempt(name) for name in CALLS}})
print(json.dumps(out))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="address space limit clashes with ASan")
def test_out_of_memory_raises(top, tmp_path):
    """Held to little address space, reading the large event, parsing it, exporting it and
    reading the long text of "metadata.yml" raise MemoryError instead of reading as missing,
    short or malformed."""
    # Large blocks come from new maps, not from memory the heap already holds.
    # Only the module's own reading of the long text, not PyYAML's.
    seen = run(AS_SCRIPT, top, tmp_path, "/big", env={"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072"},
               prelude="import yaml; yaml.safe_load = len")
    assert seen.pop("lifted") == ["whole"]
    for name, outcomes in seen.items():
        assert set(outcomes) <= {"whole", "MemoryError None"}, (name, outcomes)
    for name in ("raw_event", "iteration", "export", "long text"):
        assert "MemoryError None" in seen[name], name


# Fails one allocation of the interpreter's, at each position in turn. The blob is left out:
# the host's gzip and pickle decide what their failures raise. So does PyYAML, whose Python code
# some interpreters (3.10) fail without an exception when memory runs out: a builtin that
# allocates stands in for yaml.safe_load, and a MemoryError of its own must reach the caller.
NOMEMORY_SCRIPT = CALLS + r"""
import _testcapi
del CALLS["blob"]
seen = {{name: set() for name in CALLS}}
for name in CALLS:
    for start in range(1, 300):
        seen[name].add(attempt(name, functools.partial(_testcapi.set_nomemory, start, start + 1),
                               _testcapi.remove_mem_hooks))
print(json.dumps({{name: sorted(v) for name, v in seen.items()}}))
"""


def test_interpreter_out_of_memory_raises(top, tmp_path):
    pytest.importorskip("_testcapi")
    seen = run(NOMEMORY_SCRIPT, top, tmp_path, prelude="import yaml; yaml.safe_load = str.split")
    for name, outcomes in seen.items():
        assert set(outcomes) <= {"whole", "MemoryError None"}, (name, outcomes)


# Argument conversions that fail with a TypeError, each under one failing allocation of the
# interpreter's at every position in turn.
ARGUMENTS_SCRIPT = r"""
import collections, datetime, functools, itertools, json, sys, tempfile, _testcapi
import vuzevuz
acq = vuzevuz.Acquisition({top!r} + "/top/run")
out = tempfile.mkdtemp(dir={scratch!r})
# Each message is the module's own: the interpreter's own conversions (a float as an index) lose
# a MemoryError of their message on some interpreters (3.10), which the module cannot tell.
export, is_acquisition = vuzevuz.export_csv, vuzevuz.is_acquisition
CASES = {{
    "indices a str": (export, (acq, "01", out, False)),
    "indices a set": (export, (acq, {{0}}, out, False)),
    # Types whose name is made anew from their internal one at each look-up.
    "indices an OrderedDict": (export, (acq, collections.OrderedDict(), out, False)),
    "indices a date": (export, (acq, datetime.date(2000, 1, 1), out, False)),
    "indices a count": (export, (acq, itertools.count(), out, False)),
    "acq an int": (export, (0, [0], out, False)),
    "flag an int": (export, (acq, [0], out, 1)),
    "path bytes": (is_acquisition, (b".",)),
}}

def unlimited():
    pass

# The module is called from here alone while an allocation fails: a Python function called
# meanwhile may fail without an exception on some interpreters (3.11's frame push among them).
def attempt(fn, args, limit=unlimited):
    error = None
    limit()
    try:
        fn(*args)
    except Exception as e:
        error = e
    finally:
        _testcapi.remove_mem_hooks()
    if error is None:
        return "returned"
    if isinstance(error, MemoryError):
        return "MemoryError"
    return type(error).__name__ + ": " + str(error)

seen = {{}}
for name, (fn, args) in CASES.items():
    found = {{attempt(fn, args)}}
    for start in range(1, 200):
        found.add(attempt(fn, args, functools.partial(_testcapi.set_nomemory, start, start + 1)))
    seen[name] = sorted(found)
print(json.dumps(seen))
"""


def test_memory_error_while_an_argument_error_is_worded(top, tmp_path):
    """Where making the message of an argument's TypeError runs out of memory, the caller gets
    MemoryError, never a TypeError worded around it."""
    pytest.importorskip("_testcapi")
    seen = run(ARGUMENTS_SCRIPT, top, tmp_path)
    prefixes = {"indices a str": "argument 'indices': ", "indices a set": "argument 'indices': ",
                "acq an int": "argument 'acq': ", "flag an int": "argument 'pedestals_correction': ",
                "path bytes": "argument 'path': "}
    # For the types whose name is made at each look-up, all of the message.
    texts = {f"indices {kind}": f"argument 'indices': '{name}' object cannot be converted to 'Sequence'"
             for kind, name in [("an OrderedDict", "OrderedDict"), ("a date", "date"), ("a count", "count")]}
    assert set(seen) == set(prefixes) | set(texts)
    for name, outcomes in seen.items():
        worded = [o for o in outcomes if o != "MemoryError"]
        assert "MemoryError" in outcomes, name
        assert len(worded) == 1, (name, outcomes)
        if name in texts:
            assert worded[0] == "TypeError: " + texts[name], (name, outcomes)
        else:
            assert worded[0].startswith("TypeError: " + prefixes[name]), (name, outcomes)
