"""What `molv provision prepare` prints of a name it was given reaches the terminal through the
display filter: the closing line stays one line, with "?" for every control character and U+FFFD
for every byte that is not UTF-8, while the image and its receipt get the name exactly as given.
"""

from __future__ import annotations

import hashlib
import json
import os
from pathlib import Path

from peers import bases as testbases
from peers import platform
from provision_user import MARKS, bases, user  # noqa: F401 (fixtures)
from provision_user import OPENING, PART, leftovers, private

pytestmark = MARKS


def test_the_closing_line_shows_the_output_name_through_the_display_filter(user, bases):
    base = bases.installer()
    spi = platform.BaseFile("spi.bin", os.urandom(4096), PART)
    published = user.publish("nanopi-m5", "nvme", [base.file("installer-sd.img.xz", PART), spi],
                             testbases.installer_capability(base))
    profile_path, _ = user.create(published.record.id, "--count", "unlimited")
    folder = user.molv.cwd / "out"
    folder.mkdir(mode=0o700)
    raw = b"a\x1b]0;x\x07\nFAKE LINE\xff\xc3.img"
    name = os.fsdecode(raw)

    done = user.prepare(profile_path, Path("out") / name)

    assert done.status == 0, done
    assert done.stdout == ("Prepared and independently verified private image: "
                           "out/a?]0;x??FAKE LINE\ufffd\ufffd.img\n").encode(), done
    assert done.stderr == OPENING.encode(), done
    assert sorted(os.listdir(os.fsencode(folder))) == [raw, raw + b".json"]
    output = folder / name
    assert private(output) and private(Path(f"{output}.json"))
    assert leftovers(folder) == []
    receipt = json.loads(Path(f"{output}.json").read_bytes())
    assert receipt["imageSHA256"] == hashlib.sha256(output.read_bytes()).hexdigest()
