"""The configure's hold on abseil's allocation-failure mend, run through
cmake's script mode on a small tree made from the patch itself (the lines
its hunks expect): headers without the whole mend fail the configure unless
the opt-out is set, the mend goes in only exactly and only once, the marker
of a mended source names the patch by its hash, and only the release the
patch was made for is taken."""
import hashlib
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE = ROOT / "cmake" / "AbseilMend.cmake"
PATCH = ROOT / "cmake" / "deps" / "abseil-allocation-failure.patch"
HEADER = "absl/container/internal/raw_hash_set.h"

pytestmark = pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("patch") is None,
                                reason="needs cmake and patch")


def hunks():
    """Each hunk of the patch as (the lines it expects, the lines it leaves)."""
    out, before, after = [], None, None
    for line in PATCH.read_text().splitlines():
        if line.startswith("@@"):
            before, after = [], []
            out.append((before, after))
        elif before is not None and line[:1] in (" ", "-", "+"):
            if line[0] != "+":
                before.append(line[1:])
            if line[0] != "-":
                after.append(line[1:])
    return out


def tree(tmp_path, sides, release=("20220623", "1")):
    """A source tree whose header holds each hunk's expected (False) or
    mended (True) side, in order, and a config.h naming `release`."""
    header = tmp_path / HEADER
    header.parent.mkdir(parents=True)
    text = []
    for (before, after), mended in zip(hunks(), sides):
        text += ["// apart"] * 4 + (after if mended else before)
    header.write_text("\n".join(text) + "\n")
    config = tmp_path / "absl/base/config.h"
    config.parent.mkdir(parents=True)
    config.write_text(f"#define ABSL_LTS_RELEASE_VERSION {release[0]}\n"
                      f"#define ABSL_LTS_RELEASE_PATCH_LEVEL {release[1]}\n")
    return tmp_path


def run(tmp_path, body, allow=False):
    script = tmp_path.parent / f"{tmp_path.name}-check.cmake"
    script.write_text(f"include({MODULE})\n{body}\n")
    args = ["cmake", f"-DVELSTRAND_ALLOW_UNMENDED_ABSL={'ON' if allow else 'OFF'}", "-P", str(script)]
    r = subprocess.run(args, capture_output=True, text=True)
    r.stderr = " ".join(r.stderr.split())  # cmake wraps its messages
    return r


def marker(src):
    r = run(src, f"velstrand_abseil_mend_marker({src} m)\nmessage(STATUS \"marker=${{m}}\")")
    assert r.returncode == 0, r.stderr
    return r.stdout.split("marker=")[1].strip()


N = len(hunks())


@pytest.mark.parametrize("sides, allow, passes", [
    ([True] * N, False, True),
    ([False] * N, False, False),
    ([True] + [False] * (N - 1), False, False),  # a mend in part is no mend
    ([False] * N, True, True),                   # the opt-out, with its warning
])
def test_configure_requires_the_whole_mend(tmp_path, sides, allow, passes):
    src = tree(tmp_path / "src", sides)
    r = run(src, f"velstrand_require_abseil_mend({src})", allow)
    assert (r.returncode == 0) == passes, r.stderr
    assert ("lack the mend" in r.stderr) == (not all(sides)), r.stderr
    if not passes:
        assert "VELSTRAND_ALLOW_UNMENDED_ABSL=ON" in r.stderr


def test_mend_goes_in_once_and_its_marker_names_the_patch(tmp_path):
    src = tree(tmp_path / "src", [False] * N)
    assert marker(src) == "none"
    assert run(src, f"velstrand_apply_abseil_mend({src})").returncode == 0
    assert (src / ".velstrand-abseil-mended").read_text().strip() == hashlib.sha256(PATCH.read_bytes()).hexdigest()
    assert marker(src) == "current"
    mended = (src / HEADER).read_text()
    assert run(src, f"velstrand_require_abseil_mend({src})").returncode == 0
    # Applied again, it is refused and the header stays as it is.
    (src / ".velstrand-abseil-mended").unlink()
    assert run(src, f"velstrand_apply_abseil_mend({src})").returncode != 0
    assert (src / HEADER).read_text() == mended
    # A marker of another patch (or of the old fixed text) is not this one's.
    (src / ".velstrand-abseil-mended").write_text("abseil-allocation-failure.patch\n")
    assert marker(src) == "other"


def test_mend_is_applied_with_no_fuzz(tmp_path):
    src = tree(tmp_path / "src", [False] * N)
    header = src / HEADER
    # One context line of the last hunk changed: patch's default fuzz would
    # place the hunk anyway.
    lines = header.read_text().splitlines()
    lines[-1] += " // changed"
    header.write_text("\n".join(lines) + "\n")
    before = header.read_text()
    r = run(src, f"velstrand_apply_abseil_mend({src})")
    assert r.returncode != 0 and "exactly" in r.stderr, r.stderr
    assert header.read_text() == before  # not one hunk went in
    assert not (src / ".velstrand-abseil-mended").exists()


@pytest.mark.parametrize("release, passes", [
    (("20220623", "1"), True),
    (("20220623", "0"), False),
    (("20230125", "1"), False),
])
def test_only_the_release_the_mend_is_made_for(tmp_path, release, passes):
    src = tree(tmp_path / "src", [True] * N, release)
    r = run(src, f"velstrand_check_abseil_release({src})")
    assert (r.returncode == 0) == passes, r.stderr
