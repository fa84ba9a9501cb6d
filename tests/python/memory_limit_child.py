"""Running a script in a child process under an address-space limit, for the
tests of what a call does when memory runs out."""

import subprocess
import sys
import textwrap

# The start of every such script: `limit_room(room)` lets the child map
# `room` more bytes than it holds now, `lift_limit()` lifts the limit again,
# `outcome(fn)` says how a call ended ("ok", or the exception's type and
# text) and `report(name, value)` prints "name=value" for `reported`.
PRELUDE = textwrap.dedent("""
    import resource, sys
    import velstrand

    def limit_room(room):
        status = dict(line.split(":", 1) for line in open("/proc/self/status"))
        held = int(status["VmSize"].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (held + room, resource.RLIM_INFINITY))

    def lift_limit():
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    def outcome(fn):
        try:
            fn()
            return "ok"
        except Exception as e:
            return f"{type(e).__name__}: {str(e)[:300]}".replace("\\n", " ")

    def report(name, value):
        print(f"{name}={value}", flush=True)
""")


def reported(out):
    """What a child reported, by name; the child must have ended well."""
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:], out.stdout[-2000:])
    return dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)


def run_child(script, *args, timeout=180):
    """Runs PRELUDE followed by `script` with `args` as its sys.argv[1:]."""
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)
