"""The brevane command-line tool and its file handling (no C2PA SDK needed)."""

from __future__ import annotations

import contextlib
import io
import json
import os
import socket
import stat
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import brevane
import pytest

from brevane_tools import cli, commands, files, runner, sdk
from brevane_tools.commands.base import Command, Outcome, Page, PageFailed, Report
from brevane_tools.errors import EXIT_INTERNAL
from brevane_tools.files import writing

PAGE = b"<html><head><title>t</title></head><body>x</body></html>\n"
EMBEDDED = (
    b'<html><head><title>t</title><script type="application/c2pa">QUJD</script>'
    b"</head><body>x</body></html>\n"
)
NO_HEAD = b"<html><body>no head here</body></html>\n"
TWO = (
    b'<html><head><script type="application/c2pa">QUJD</script>'
    b'<link rel="c2pa-manifest" href="s.c2pa"></head></html>'
)

Run = Callable[..., "tuple[int, str, str]"]


@pytest.fixture
def run(capsysbinary: pytest.CaptureFixture[bytes]) -> Run:
    # Captured as bytes, since `-o -` writes a page's bytes to standard output.
    def invoke(*argv: str) -> tuple[int, str, str]:
        try:
            code = cli.main(list(argv))
        except SystemExit as exc:  # argparse's own usage errors
            code = int(exc.code or 0)
        out, err = capsysbinary.readouterr()
        return code, out.decode("utf-8", "surrogateescape"), err.decode()

    return invoke


def write(path: Path, data: bytes) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def test_find_pages_walks_directories_for_html_only(tmp_path: Path) -> None:
    for name in ["b.html", "a.HTM", "sub/c.htm", "sub/deeper/d.Html", "notes.txt", "e.html.bak"]:
        write(tmp_path / "site" / name, PAGE)
    loose = write(tmp_path / "loose.txt", PAGE)
    found = list(files.find_pages([str(tmp_path / "site"), str(loose)]))
    assert [str(f.relative) for f in found] == [
        "a.HTM",
        "b.html",
        "sub/c.htm",
        "sub/deeper/d.Html",
        "loose.txt",  # a file named on the command line is taken whatever its name
    ]
    with pytest.raises(FileNotFoundError):
        list(files.find_pages([str(tmp_path / "missing")]))


@pytest.mark.parametrize(
    ("command", "page", "expected_code", "expected_out"),
    [
        ("locate", EMBEDDED, 0, "28:45"),
        ("locate", PAGE, 0, "none"),
        ("locate", TWO, 0, "12:45, 57:40"),
        ("extract", EMBEDDED, 0, "embedded at 28:45, store 3 bytes"),
        ("predict", PAGE, 0, "sha256 " + brevane.inline_hash_before_embed(PAGE).hex()),
        ("hash", EMBEDDED, 0, "exclusions 28:45"),
    ],
)
def test_read_commands_print_one_line_per_page(
    run: Run, tmp_path: Path, command: str, page: bytes, expected_code: int, expected_out: str
) -> None:
    path = write(tmp_path / "p.html", page)
    code, out, err = run(command, str(path))
    assert (code, err) == (expected_code, "")
    assert out.startswith(f"{path}: ") and expected_out in out


@pytest.mark.parametrize(
    ("argv", "page", "message"),
    [
        (["extract"], PAGE, "no C2PA manifest element found in the document head"),
        (["extract"], TWO, "more than one C2PA manifest element found [manifest.html.multipleManifests]"),
        (["verify", "--hash", "00", "--exclusion", "28:45"], EMBEDDED,
         "data hash does not match the document content [assertion.dataHash.mismatch]"),
        (["verify", "--hash", "00", "--exclusion", "28:46"], EMBEDDED,
         "data hash exclusion range is malformed [assertion.dataHash.malformed]"),
        (["verify", "--hash", "00"], EMBEDDED,
         "data hash exclusion range is malformed [assertion.dataHash.malformed]"),
    ],
)
def test_a_failing_page_is_one_line_with_the_module_message(
    run: Run, tmp_path: Path, argv: list[str], page: bytes, message: str
) -> None:
    path = write(tmp_path / "p.html", page)
    code, out, err = run(*argv, str(path))
    assert code == cli.EXIT_FAILED
    assert out == ""
    assert err == f"brevane: {path}: {message}\n"


def test_verify_accepts_the_binding_that_hash_reports(run: Run, tmp_path: Path) -> None:
    path = write(tmp_path / "p.html", EMBEDDED)
    code, out, _ = run("hash", "--alg", "sha384", "--json", str(path))
    entry = json.loads(out)["files"][0]
    assert code == 0 and entry["alg"] == "sha384" and entry["exclusions"] == [[28, 45]]
    exclusion = "{}:{}".format(*entry["exclusions"][0])
    code, out, err = run("verify", "--alg", "sha384", "--hash", entry["hash"], "--exclusion", exclusion, str(path))
    assert (code, out, err) == (0, f"{path}: match\n", "")


@pytest.mark.parametrize(
    "argv",
    [
        ["verify", "--hash", "xyz", "--exclusion", "1:2"],
        ["verify", "--hash", "00", "--exclusion", "12"],
        ["verify", "--hash", "00", "--exclusion", "-1:2"],
        ["remove"],  # neither -o nor --in-place
        ["remove", "-o", "out.html", "--in-place"],
        ["embed", "--in-place"],  # no --store
        ["hash", "--alg", "md5"],
        ["predict", "--alg", "SHA256"],
        ["sign", "--alg", "sha1", "--in-place", "--manifest", "m", "--cert", "c", "--key", "k"],
    ],
)
def test_usage_errors_exit_2(run: Run, tmp_path: Path, argv: list[str]) -> None:
    path = write(tmp_path / "p.html", EMBEDDED)
    code, _, err = run(*argv, str(path))
    assert code == cli.EXIT_USAGE and err
    assert path.read_bytes() == EMBEDDED


def test_missing_input_stops_before_any_edit(run: Run, tmp_path: Path) -> None:
    path = write(tmp_path / "p.html", EMBEDDED)
    code, out, err = run("remove", "--in-place", str(path), str(tmp_path / "nope.html"))
    assert code == cli.EXIT_USAGE
    assert err == f"brevane: {tmp_path / 'nope.html'}: no such file or directory\n"
    assert path.read_bytes() == EMBEDDED


def test_unreadable_option_file_is_a_usage_error(run: Run, tmp_path: Path) -> None:
    path = write(tmp_path / "p.html", PAGE)
    code, _, err = run("embed", "--store", str(tmp_path / "no.c2pa"), "-o", str(tmp_path / "o.html"), str(path))
    assert code == cli.EXIT_USAGE and "cannot read the store" in err
    assert not (tmp_path / "o.html").exists()


@pytest.mark.parametrize(
    ("argv", "expected"),
    [
        (["remove"], brevane.remove(EMBEDDED)),
        (["embed", "--store", "{store}"], brevane.embed(EMBEDDED, b"\x00\xffstore")),
        (["reference", "--href", "a&b.c2pa"], brevane.embed_reference(EMBEDDED, "a&b.c2pa")),
    ],
)
@pytest.mark.parametrize("where", ["output-file", "in-place", "stdout"])
def test_edits_write_exactly_the_module_result(
    run: Run,
    tmp_path: Path,
    argv: list[str],
    expected: bytes,
    where: str,
) -> None:
    store = write(tmp_path / "s.c2pa", b"\x00\xffstore")
    path = write(tmp_path / "p.html", EMBEDDED)
    args = [a.replace("{store}", str(store)) for a in argv]
    if where == "output-file":
        code, _, err = run(*args, "-o", str(tmp_path / "out.html"), str(path))
        assert (tmp_path / "out.html").read_bytes() == expected
        assert path.read_bytes() == EMBEDDED
    elif where == "in-place":
        code, _, err = run(*args, "--in-place", str(path))
        assert path.read_bytes() == expected
    else:
        code, out, err = run(*args, "-o", "-", str(path))
        assert out.encode("utf-8", "surrogateescape") == expected
    assert (code, err) == (0, "")


def test_output_directory_mirrors_the_input_tree(run: Run, tmp_path: Path) -> None:
    write(tmp_path / "site" / "a.html", EMBEDDED)
    write(tmp_path / "site" / "deep" / "b.htm", TWO)
    code, out, _ = run("remove", "-o", str(tmp_path / "out"), str(tmp_path / "site"))
    assert code == 0 and out.count("\n") == 2
    assert (tmp_path / "out" / "a.html").read_bytes() == brevane.remove(EMBEDDED)
    assert (tmp_path / "out" / "deep" / "b.htm").read_bytes() == brevane.remove(TWO)


def test_two_pages_with_one_output_name_are_refused(run: Run, tmp_path: Path) -> None:
    a = write(tmp_path / "x" / "p.html", PAGE)
    b = write(tmp_path / "y" / "p.html", PAGE)
    code, _, err = run("remove", "-o", str(tmp_path / "out"), str(a), str(b))
    assert code == cli.EXIT_USAGE and "would both be written" in err
    assert not (tmp_path / "out").exists()


def test_a_failing_page_is_left_untouched_and_the_rest_are_edited(run: Run, tmp_path: Path) -> None:
    good = write(tmp_path / "site" / "a.html", PAGE)
    bad = write(tmp_path / "site" / "b.html", NO_HEAD)
    os.chmod(bad, 0o640)
    before = os.stat(bad)
    code, out, err = run("reference", "--href", "s.c2pa", "--in-place", str(tmp_path / "site"))
    assert code == cli.EXIT_FAILED
    assert err == f"brevane: {bad}: the document has no head element to embed into\n2 pages: 1 ok, 1 failed\n"
    assert good.read_bytes() == brevane.embed_reference(PAGE, "s.c2pa")
    after = os.stat(bad)
    assert bad.read_bytes() == NO_HEAD
    assert (after.st_ino, after.st_mtime_ns, stat.S_IMODE(after.st_mode)) == (
        before.st_ino,
        before.st_mtime_ns,
        0o640,
    )
    assert sorted(p.name for p in (tmp_path / "site").iterdir()) == ["a.html", "b.html"]


def test_in_place_keeps_mode_and_symbolic_links(run: Run, tmp_path: Path) -> None:
    target = write(tmp_path / "real" / "p.html", EMBEDDED)
    os.chmod(target, 0o604)
    link = tmp_path / "link.html"
    link.symlink_to(target)
    code, _, _ = run("remove", "--in-place", str(link))
    assert code == 0
    assert link.is_symlink() and target.read_bytes() == brevane.remove(EMBEDDED)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o604


def test_atomic_write_failure_keeps_the_old_file_and_leaves_no_temporary(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    target = write(tmp_path / "p.html", PAGE)

    def refuse(*_: object, **__: object) -> None:
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", refuse)
    with pytest.raises(OSError):
        files.atomic_write(target, b"new content")
    assert target.read_bytes() == PAGE
    assert [p.name for p in tmp_path.iterdir()] == ["p.html"]


@pytest.mark.parametrize("renamed", [True, False])
def test_replacement_puts_one_file_in_place_whole_with_its_mode_or_not_at_all(tmp_path: Path, renamed: bool) -> None:
    elsewhere = write(tmp_path / "elsewhere", b"kept")
    target = tmp_path / "entry"
    os.symlink(elsewhere, target)  # replaced, never written through
    umask = os.umask(0o077)
    try:
        with writing.replacement(target, b"new", mode=0o4640) as rename:
            if renamed:
                rename()
    finally:
        os.umask(umask)
    assert elsewhere.read_bytes() == b"kept" and sorted(p.name for p in tmp_path.iterdir()) == ["elsewhere", "entry"]
    if renamed:
        assert not target.is_symlink() and target.read_bytes() == b"new"
        assert stat.S_IMODE(target.stat().st_mode) == 0o640
    else:
        assert target.is_symlink()


def test_json_output_is_one_document_with_every_file(run: Run, tmp_path: Path) -> None:
    write(tmp_path / "a.html", EMBEDDED)
    write(tmp_path / "b.html", TWO)
    code, out, err = run("extract", "--json", str(tmp_path))
    document = json.loads(out)
    assert code == cli.EXIT_FAILED and document["failed"] == 1
    first, second = document["files"]
    assert (first["ok"], first["kind"], first["start"], first["length"], first["store_size"]) == (
        True, "embedded", 28, 45, 3
    )
    assert second == {
        "path": str(tmp_path / "b.html"),
        "ok": False,
        "error": "more than one C2PA manifest element found [manifest.html.multipleManifests]",
    }
    # Standard error has the failure and the summary, as without --json: standard output is the document alone.
    assert err.splitlines()[1:] == [document["summary"]]


def test_extract_writes_the_store_bytes(run: Run, tmp_path: Path) -> None:
    store = bytes(range(256)) * 3
    path = write(tmp_path / "p.html", brevane.embed(PAGE, store))
    code, _, _ = run("extract", "-o", str(tmp_path / "s.c2pa"), str(path))
    assert code == 0 and (tmp_path / "s.c2pa").read_bytes() == store


def test_a_process_pool_gives_the_same_results(run: Run, tmp_path: Path) -> None:
    pages = [brevane.embed(PAGE.replace(b"x", b"x" * i), bytes([i]) * i) for i in range(12)]
    for i, page in enumerate(pages):
        write(tmp_path / "site" / f"p{i:02}.html", page)
    serial = run("hash", "--json", str(tmp_path / "site"))
    pooled = run("hash", "--json", "--jobs", "2", str(tmp_path / "site"))
    assert serial == pooled and serial[0] == 0
    assert len(json.loads(serial[1])["files"]) == 12


@pytest.mark.parametrize(("enabled", "expected"), [(True, "] 3/3"), (False, "")])
def test_progress_bar_only_when_enabled(enabled: bool, expected: str) -> None:
    stream = io.StringIO()
    bar = cli.Progress(3, stream, enabled)
    for _ in range(3):
        bar.advance()
    bar.clear()
    assert (expected in stream.getvalue()) and (enabled or stream.getvalue() == "")


_WITHOUT_SDK = """
import subprocess
import sys
sys.modules["c2pa"] = None  # as on a machine without the c2pa extra: importing it fails
from brevane_tools.cli import main
status = main(sys.argv[1:])
print("sdk imported" if "c2pa" in sys.modules and sys.modules["c2pa"] is not None else "", file=sys.stderr)
# The registry imports only the command a run asks for.
print(*sorted(m for m in ("page", "sign", "check", "audit") if "brevane_tools.commands." + m in sys.modules),
      file=sys.stderr)
sys.exit(status)
"""


@pytest.mark.parametrize(
    ("argv", "status", "err"),
    [
        (["sign", "{page}", "-o", "{out}", "--manifest", "m", "--cert", "c", "--key", "k"], 2,
         "brevane: " + sdk.INSTALL_MESSAGE + "\n\nsign\n"),
        (["check", "{page}"], 2, "brevane: " + sdk.INSTALL_MESSAGE + "\n\ncheck\n"),
        (["locate", "{page}"], 0, "\npage\n"),
        (["hash", "{page}"], 0, "\npage\n"),
    ],
)
def test_without_the_sdk_signing_and_checking_say_how_to_install_and_the_rest_never_import_it(
    tmp_path: Path, argv: list[str], status: int, err: str
) -> None:
    page = write(tmp_path / "p.html", EMBEDDED)
    argv = [a.format(page=page, out=tmp_path / "out") for a in argv]
    done = subprocess.run([sys.executable, "-c", _WITHOUT_SDK, *argv], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (status, err)


def test_urls_reach_the_command_and_every_report_reaches_the_hooks(
    run: Run, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # A command that takes URLs, reports states and writes a file when the batch ends.
    def probe(page: Page, _: None) -> Outcome:
        state = "Trusted" if page.html is None else "Invalid"
        if page.html is not None:
            raise PageFailed("invalid", {"state": state})
        return Outcome(f"url {page.url}", {"state": state})

    finished: list[list[str]] = []
    command = Command(
        "probe", "test", lambda _: None, lambda _: None, probe, urls=True,
        finish=lambda _, reports: finished.append([r.path for r in reports]),
    )
    monkeypatch.setattr(commands, "COMMANDS", (*commands.COMMANDS, command))
    page = write(tmp_path / "p.html", PAGE)
    urls = ["https://example.test/a.html", "HTTP://example.test/b"]
    code, out, err = run("probe", "--json", *urls)
    document = json.loads(out)
    assert (document["schema"], document["summary"], err) == (cli.JSON_SCHEMA, "2 pages: 2 trusted", "2 pages: 2 trusted\n")
    code, _, err = run("locate", urls[0])  # a command that does not take URLs
    assert (code, err) == (cli.EXIT_USAGE, f"brevane: {urls[0]}: no such file or directory\n")
    seen: list[Report] = []
    code = cli.main(["probe", urls[0], str(page), urls[1]], on_report=seen.append)
    assert code == cli.EXIT_FAILED
    assert [r.path for r in seen] == finished[1] == [*urls, str(page)]
    assert runner.summary(seen) == "3 pages: 2 trusted, 1 invalid"


_S3 = '{"client_kwargs": {"endpoint_url": "{s3}"}, "key": "k", "secret": "s"}'


@pytest.mark.parametrize(("argv", "error"), [
    # Object storage: what the filesystem says (after "...") follows the URL's own line.
    (["locate", "s3://", "--storage-options", _S3], "brevane: s3://: cannot list the objects: ..."),
    (["locate", "s3://b/site", "--storage-options", '{"client_kwargs": {"endpoint_url": "{s3}"}}'],
     "brevane: s3://b/site: cannot list the objects: Unable to locate credentials"),
    (["locate", "s3://b/site", "--storage-options", '{"client_kwargs": 5, "key": "k", "secret": "s"}'],
     "brevane: s3://b/site: its filesystem cannot use these --storage-options: ..."),
    (["locate", "s3://b/site", "--storage-options",
      '{"client_kwargs": {"endpoint_url": "http://{refused}"}, "key": "k", "secret": "s", '
      '"config_kwargs": {"retries": {"max_attempts": 1}}}'],
     'brevane: s3://b/site: cannot list the objects: Could not connect to the endpoint URL: "http://{refused}/b?...'),
    (["locate", "{page}", "--dask", "tcp://host:port"],
     "brevane locate: error: argument --dask: expected local:N (N worker processes here) or a scheduler's "
     "address such as tcp://host:8786, got 'tcp://host:port'"),
    (["locate", "{page}", "--dask", "tcp://{refused}"],
     "brevane: --dask tcp://{refused}: cannot reach the scheduler: Timed out trying to connect to ..."),
    (["locate", "{page}", "--dask", "local:99999999999999999999"],
     "brevane locate: error: argument --dask: local:N starts at most 1024 worker processes, "
     "got 'local:99999999999999999999'"),
    (["verify", "{page}", "--hash", "00", "--exclusion", "0:18446744073709551616"],
     "brevane verify: error: argument --exclusion: START and LENGTH must be below 2**64: '0:18446744073709551616'"),
])
def test_each_input_error_is_one_line_with_exit_status_2(
    run: Run, tmp_path: Path, request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch,
    argv: list[str], error: str,
) -> None:
    with contextlib.ExitStack() as stack:
        closed = stack.enter_context(socket.socket())  # bound, never listening: every connection is refused
        closed.bind(("127.0.0.1", 0))
        values = {"{page}": str(write(tmp_path / "p.html", PAGE)), "{refused}": f"127.0.0.1:{closed.getsockname()[1]}"}
        if "--dask" in argv and argv[-1].startswith("tcp://{"):
            dask = pytest.importorskip("dask", reason="--dask needs dask[distributed] (the test extra, CPython 3.10+)")
            stack.enter_context(dask.config.set({"distributed.comm.timeouts.connect": "1s"}))
        if any(a.startswith("s3://") for a in argv):
            values["{s3}"] = request.getfixturevalue("s3_endpoint")
            # Credentials come from the options or nowhere: no variable, file or instance metadata.
            for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                         "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI"):
                monkeypatch.delenv(name, raising=False)
            for name in ("AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"):
                monkeypatch.setenv(name, str(tmp_path / "none"))
            monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
        code, _, err = run(*(_filled(a, values) for a in argv))
    expected = _filled(error, values)
    assert code == cli.EXIT_USAGE
    assert err.count("\n") == 1 and err.endswith("\n")
    if expected.endswith("..."):
        assert err.startswith(expected[:-3])
    else:
        assert err == expected + "\n"


def _filled(text: str, values: dict[str, str]) -> str:
    for key, value in values.items():
        text = text.replace(key, value)
    return text


#: Every file a user names in an option, a setting or a variable: how to name it ({file}), and what it is called.
_OPTION_FILES: dict[str, tuple[list[str], dict[str, str], str]] = {
    "embed --store": (["embed", "{page}", "-o", "{out}", "--store", "{file}"], {}, "store"),
    "check --store": (["check", "{page}", "--store", "{file}"], {}, "store"),
    "check --trust-anchors": (["check", "{page}", "--trust-anchors", "{file}"], {}, "trust anchors"),
    "check --allowed-list": (["check", "{page}", "--allowed-list", "{file}"], {}, "allowed list"),
    "check --trust-config": (["check", "{page}", "--trust-config", "{file}"], {}, "trust configuration"),
    "check --settings": (["check", "{page}", "--settings", "{file}"], {}, "C2PA settings"),
    "$BREVANE_C2PA_SETTINGS": (["check", "{page}"], {"BREVANE_C2PA_SETTINGS": "{file}"},
                               "C2PA settings named by $BREVANE_C2PA_SETTINGS,"),
    "sign --manifest": (["sign", "{page}", "-o", "{out}", "--manifest", "{file}", "--cert", "{good}", "--key", "{good}"],
                        {}, "manifest"),
    "sign --cert": (["sign", "{page}", "-o", "{out}", "--manifest", "{good}", "--cert", "{file}", "--key", "{good}"],
                    {}, "certificate chain"),
    "sign --key": (["sign", "{page}", "-o", "{out}", "--manifest", "{good}", "--cert", "{good}", "--key", "{file}"],
                   {}, "private key"),
    "hook --trust-anchors": (["precommit", "--sdk", "--trust-anchors", "{file}", "{page}"], {}, "trust anchors"),
    "SigningKey.from_files cert": (["from_files", "{file}", "{good}"], {}, "certificate chain"),
    "SigningKey.from_files key": (["from_files", "{good}", "{file}"], {}, "private key"),
    "middleware $BREVANE_MANIFEST": (["from_environment"], {"BREVANE_MANIFEST": "{file}", "BREVANE_CERT": "{good}",
                                                           "BREVANE_KEY": "{good}"}, "manifest"),
}


def _unreadable(tmp_path: Path, kind: str) -> tuple[str, str]:
    """A file an option must refuse, and the reason it gives: (path, reason)."""
    from brevane_tools.files.reading import MAX_OPTION_FILE

    if kind == "/dev/zero":
        return kind, "a device, not read"
    path = tmp_path / kind
    if kind == "fifo":
        os.mkfifo(path)
        return str(path), "a FIFO, not read"
    if kind == "directory":
        path.mkdir()
        return str(path), "not a regular file, not read"
    with open(path, "wb") as sparse:  # no byte of it is ever written: its size is all it has
        sparse.truncate(MAX_OPTION_FILE + 1)
    return str(path), f"it is {MAX_OPTION_FILE + 1:,} bytes, over the limit of {MAX_OPTION_FILE:,}"


@pytest.mark.parametrize("link", [False, True], ids=["named", "through a link"])
@pytest.mark.parametrize("kind", ["/dev/zero", "fifo", "directory", "oversize"])
@pytest.mark.parametrize("option", list(_OPTION_FILES))
def test_every_option_file_is_one_bounded_read_of_a_regular_file(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch,
    option: str, kind: str, link: bool,
) -> None:
    from brevane_tools.errors import UsageError, exit_status
    from brevane_tools.integrations import precommit
    from brevane_tools.integrations.settings import DynamicSigning
    from brevane_tools.signing import SigningKey

    argv, environ, what = _OPTION_FILES[option]
    if argv[0] == "sign":
        pytest.importorskip("c2pa", reason="sign reads its files once the C2PA SDK is here")
    target, reason = _unreadable(tmp_path, kind)
    name = target
    if link:
        name = str(tmp_path / "link")
        os.symlink(target, name)
    values = {"{file}": name, "{page}": str(write(tmp_path / "p.html", PAGE)), "{out}": str(tmp_path / "out.html"),
              "{good}": str(write(tmp_path / "good", b"{}"))}
    argv = [_filled(a, values) for a in argv]
    for variable, value in environ.items():
        monkeypatch.setenv(variable, _filled(value, values))
    if argv[0].startswith("from_"):  # the Python entry points: the credentials, the middleware's settings
        with pytest.raises(UsageError) as refused:
            if argv[0] == "from_files":
                SigningKey.from_files(argv[1], argv[2])
            else:
                DynamicSigning.from_environment()
        status, err = exit_status(refused.value), f"{refused.value}\n"
    elif argv[0] == "precommit":
        status, err = precommit.main(argv[1:]), capsys.readouterr().err.removeprefix("brevane-precommit: ")
    else:
        status, err = cli.main(argv), capsys.readouterr().err.removeprefix("brevane: ")
    assert (status, err) == (cli.EXIT_USAGE, f"cannot read the {what} {name}: {reason}\n")
    assert not (tmp_path / "out.html").exists()


def test_no_repr_shows_a_secret() -> None:
    from brevane_tools.files.objects import Storage
    from brevane_tools.signing import SigningKey

    key = SigningKey(b"-----BEGIN CERTIFICATE-----", b"-----BEGIN PRIVATE KEY----- s3cr3t")
    storage = Storage.parse('{"key": "AKIA", "secret": "s3cr3t"}')
    # What a traceback under --debug, a log line or a cluster's task error would print.
    for holder in (key, storage, runner.Batch("sign", key, storage=storage)):
        assert "s3cr3t" not in repr(holder)


def test_a_local_cluster_never_speaks_in_dasks_words(tmp_path: Path) -> None:
    pytest.importorskip("distributed", reason="--dask needs dask[distributed] (the test extra, CPython 3.10+)")
    page = write(tmp_path / "p.html", PAGE)
    with socket.socket() as taken:  # Dask's default HTTP port, taken (if no one else has it already)
        with contextlib.suppress(OSError):
            taken.bind(("127.0.0.1", 8787))
            taken.listen()
        done = subprocess.run([sys.executable, "-m", "brevane_tools", "locate", str(page), "--dask", "local:1"],
                              capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, f"{page}: none\n")
    assert all(line.startswith("brevane: ") for line in done.stderr.splitlines()), done.stderr


@pytest.mark.parametrize("debug", [False, True])
def test_a_fault_that_stops_a_run_is_an_internal_error(
    run: Run, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, debug: bool
) -> None:
    def lost(*_: Any) -> Any:
        raise KeyError("href")

    monkeypatch.setattr(runner, "plan", lost)
    code, _, err = run("locate", str(write(tmp_path / "p.html", PAGE)), *(["--debug"] if debug else []))
    assert code == EXIT_INTERNAL
    if debug:
        assert err.startswith("Traceback (most recent call last):\n") and err.endswith("KeyError: 'href'\n")
    else:
        assert err == "brevane: internal error: KeyError: 'href'\n"
