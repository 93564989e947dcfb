"""The fake installer reads only challenges meant for it, and its faults are what they say."""

import base64
import json

from peers import installer as peer

FACTORY = "fc" * 32
NONCE = "0a" * 32


def challenge(observer, **record):
    inner = {"schemaVersion": 1, "setupId": observer["setupId"],
             "factoryReleaseId": FACTORY, "nonce": NONCE, **record}
    return peer.seal(observer, "challenge", json.dumps(inner).encode())


def test_a_challenge_is_read_only_under_its_own_capability():
    mine, other = peer.new_observer(FACTORY), peer.new_observer(FACTORY)
    assert peer.open_challenge(challenge(mine), mine)["nonce"] == NONCE
    good = challenge(mine)
    envelope = json.loads(good)
    refused = [
        challenge(other),
        challenge(mine, nonce=NONCE.upper()),
        challenge(mine, setupId=other["setupId"]),
        good.replace(b'"kind":"challenge"', b'"kind":"challenge","kind":"challenge"'),
        good.replace(envelope["mac"].encode(), envelope["mac"][::-1].encode()),
        good.replace(envelope["payload"].encode(), envelope["payload"][:-1].encode()),
        good + b" " * 1200,
    ]
    for datagram in refused:
        assert peer.open_challenge(datagram, mine) is None, datagram


def test_each_fault_bends_one_thing():
    observer = peer.new_observer(FACTORY)
    steps = [{"phase": "validating"}] + [{"phase": "error", "fault": f} for f in peer.FAULTS]
    installer = peer.Installer(observer=observer, sessionId="1" * 32, steps=steps,
                               burst=len(steps))
    sent = installer.answer(NONCE)
    (genuine, first), faulty = sent[0], dict((what["fault"], d) for d, what in sent[1:])
    assert first["sequence"] == 1 and first["fault"] is None
    assert faulty["replay"] == genuine
    assert len(faulty["oversized"]) > peer.LIMIT
    key = peer.key_bytes(observer)

    def inner(datagram):
        envelope = json.loads(datagram)
        data = base64.b64decode(envelope["payload"])
        return envelope, data, json.loads(data)

    envelope, data, record = inner(faulty["wrong-key"])
    assert envelope["mac"] != peer.mac(key, "status", data)
    for fault, check in {
        "stale-nonce": lambda r: r["nonce"] != NONCE,
        "unknown-member": lambda r: "extra" in r,
        "regress": lambda r: r["sequence"] == 0,
    }.items():
        envelope, data, record = inner(faulty[fault])
        assert envelope["mac"] == peer.mac(key, "status", data), fault
        assert check(record), fault
    assert faulty["malformed"].count(b'"kind"') == 2
