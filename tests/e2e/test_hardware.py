"""`molv hardware` prints the built-in hardware catalogue as one compact JSON line."""

import os
import subprocess

import pytest

# The catalogue, written out member by member in its fixed order.
CATALOGUE_LINE = (
    b'['
    b'{"board":"nanopi-m5","medium":"sd","compatibility":"molvex,nanopi-m5-sd-v1",'
    b'"boot":"SD bootloader and A/B roots","qualified":false},'
    b'{"board":"nanopi-m5","medium":"nvme","compatibility":"molvex,nanopi-m5-nvme-v1",'
    b'"boot":"SPI bootloader and internal NVMe A/B roots","qualified":false},'
    b'{"board":"raspberry-pi-4","medium":"sd","compatibility":"molvex,raspberry-pi-4-sd-v1",'
    b'"boot":"EEPROM and SD A/B profile","qualified":false},'
    b'{"board":"raspberry-pi-4","medium":"nvme","compatibility":"molvex,raspberry-pi-4-nvme-v1",'
    b'"boot":"EEPROM USB boot with qualified USB-to-NVMe bridge","qualified":false},'
    b'{"board":"raspberry-pi-5","medium":"sd","compatibility":"molvex,raspberry-pi-5-sd-v1",'
    b'"boot":"EEPROM and SD A/B profile","qualified":false},'
    b'{"board":"raspberry-pi-5","medium":"nvme","compatibility":"molvex,raspberry-pi-5-nvme-v1",'
    b'"boot":"EEPROM PCIe NVMe with qualified M.2 adapter","qualified":false},'
    b'{"board":"raspberry-pi-3-b-plus","medium":"sd",'
    b'"compatibility":"molvex,raspberry-pi-3-b-plus-sd-v1",'
    b'"boot":"Native Pi tryboot and SD A/B roots","qualified":false},'
    b'{"board":"raspberry-pi-zero-2-w","medium":"sd",'
    b'"compatibility":"molvex,raspberry-pi-zero-2-w-sd-v1",'
    b'"boot":"Native Pi tryboot and SD A/B roots","qualified":false}'
    b']\n'
)


@pytest.mark.parametrize("args", [
    ["hardware"],
    ["hardware", "extra", "words"],
    # Words after "hardware" are never parsed, not even as options.
    ["hardware", "--json"],
    ["hardware", "-h"],
    ["hardware", "--output", "catalogue.json"],
])
def test_catalogue_line(molv, args):
    result = molv(*args)
    assert (result.status, result.stderr) == (0, b""), result
    assert result.stdout == CATALOGUE_LINE, result
    assert list(molv.cwd.iterdir()) == [], "nothing is written beside the line"


def test_needs_no_profile_or_environment(molv):
    """The catalogue is built in: an unreadable profile file and bad MOLVEX_* values change
    nothing."""
    molv.default_config.parent.mkdir(parents=True)
    molv.default_config.write_text("{not json")
    result = molv("hardware", env={"MOLVEX_URL": "ftp://nowhere", "MOLVEX_TOKEN": "",
                                   "MOLVEX_TEAM": "Not An Id", "MOLVEX_PROJECT": "-"})
    assert (result.status, result.stdout, result.stderr) == (0, CATALOGUE_LINE, b""), result


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_write_is_the_error(molv):
    with open("/dev/full", "wb") as full:
        done = subprocess.run(molv.command("hardware"), stdout=full, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=molv.environment(), cwd=molv.cwd,
                              timeout=120)
    assert done.returncode == 1, done
    assert done.stderr == b"write standard output: no space left on device\n", done
