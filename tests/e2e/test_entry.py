"""The first word of the command line picks the handler; every failure is one line and status 1."""

import json
import re

import pytest

VERSION_LINE = re.compile(r"molv [^\s]+ \(([0-9a-f]{40}|unknown)\)\n")

def assert_one_line_failure(result):
    assert result.status == 1, result
    assert result.stdout == b"", result
    assert result.err.endswith("\n") and result.err.count("\n") == 1, result
    assert result.err.strip() != "", result


@pytest.mark.parametrize("word", ["version", "--version"])
def test_version_line(molv, word):
    result = molv(word)
    assert (result.status, result.stderr) == (0, b""), result
    assert VERSION_LINE.fullmatch(result.out), result


def test_both_version_words_print_the_same_line(molv):
    assert molv("version").stdout == molv("--version").stdout


@pytest.mark.parametrize("args", [
    ["version", "now"],  # "version" is only the version command as the only word
    ["version", "--version"],
    ["Version"],
])
def test_words_for_the_management_table(molv, args):
    assert_one_line_failure(molv(*args))


# A lone word other than login, logout and whoami lacks its subcommand, an empty word included.
@pytest.mark.parametrize("word", ["", "Hardware", "ssh-x", "projects"])
def test_one_management_word_needs_a_subcommand(molv, word):
    result = molv(word)
    assert_one_line_failure(result)
    assert result.err == "subcommand required; use molv help\n"


def test_hardware_ignores_further_words(molv):
    alone = molv("hardware")
    extra = molv("hardware", "extra", "words")
    assert alone.status == 0, alone
    assert (extra.status, extra.stdout, extra.stderr) == (alone.status, alone.stdout, alone.stderr)


@pytest.mark.parametrize("args", [["--version", "x"], ["-version"], ["--version", "--version"]])
def test_version_with_a_dash_and_more_words_is_a_direct_request_option(molv, args):
    result = molv(*args)
    assert (result.status, result.stdout) == (1, b""), result
    assert "version" in result.err.splitlines()[0], result


@pytest.mark.parametrize("flag", ["-h", "-help", "--help"])
def test_dash_h_is_the_direct_request_usage(molv, flag):
    result = molv(flag)
    assert (result.status, result.stdout) == (1, b""), result
    assert "-url" in result.err and "Coordinator origin" in result.err, result
    assert result.err.count("\n") > 1, result


def completed_setup(molv) -> list[str]:
    """The words that resume a setup found complete: the run prints one line and ends."""
    work = molv.cwd / "setups"
    folder = work / "00000000000000c1"
    folder.mkdir(mode=0o700, parents=True)
    work.chmod(0o700)
    plan = {"version": 1, "id": folder.name, "stage": "complete", "platform": "nanopi-m5",
            "topology": "nvme-provisioner", "count": 1, "mode": "image",
            "output": str(molv.cwd / "out.img"), "importedImage": str(molv.cwd / "in.img")}
    (folder / "plan.json").write_text(json.dumps(plan))
    (folder / "plan.json").chmod(0o600)
    return ["provision", "--work-dir", str(work), "--resume", folder.name]


# A command that checks its writes fails at the first; one that prints without checking each
# write fails at its end: the text is lost either way.
@pytest.mark.posix_only(reason="a reader that has gone raises SIGPIPE on POSIX only")
@pytest.mark.parametrize("words", [lambda molv: ["version"], lambda molv: ["hardware"],
                                   completed_setup], ids=["version", "hardware", "resume"])
def test_a_closed_standard_output_is_a_write_error(molv, closed_output, words):
    args = words(molv)
    assert molv(*args).status == 0
    result = molv(*args, stdout=closed_output)
    assert (result.status, result.err) == (1, "write standard output: broken pipe\n"), result
