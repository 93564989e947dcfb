"""A proxy named in an error text never shows its password or raw control characters."""

from __future__ import annotations

import pytest

API = "https://api.example.com"
ME = API + "/v1/organizations/ok/me"
SECRET = "pw-SECRET"

INVALID = [
    (f"http://usr:{SECRET}@[bad:3128", "http://usr:***@[bad:3128", "missing ']' in host"),
    (f"http://usr:{SECRET}@a b:3128", "http://usr:***@a b:3128", 'invalid character " " in URL'),
    (f"socks9://usr:{SECRET}@proxy.test:3128", "socks9://usr:***@proxy.test:3128",
     'unsupported proxy scheme "socks9"'),
    (f"http://usr:{SECRET}@proxy.test:99999", "http://usr:***@proxy.test:99999",
     'invalid port ":99999" after host'),
    (f"http://usr:{SECRET}@proxy.test:3128\r\nX-Injected: 1",
     r"http://usr:***@proxy.test:3128\r\nX-Injected: 1",
     "net/url: invalid control character in URL"),
    (f"http://usr:{SECRET}\r\n@proxy.test:3128", "http://usr:***@proxy.test:3128",
     "net/url: invalid userinfo"),
    (f"usr:{SECRET}/x@proxy.test:3128", "usr:***@proxy.test:3128", "net/url: invalid userinfo"),
]


def whoami(molv, proxy):
    return molv("whoami", "--url", API, "--team", "ok",
                env={"MOLVEX_TOKEN": "t", "HTTPS_PROXY": proxy})


@pytest.mark.parametrize("proxy, shown, why", INVALID, ids=[s for _, s, _ in INVALID])
def test_invalid_proxy_is_refused_without_its_password(molv, proxy, shown, why):
    result = whoami(molv, proxy)
    assert (result.status, result.stdout) == (1, b""), result
    assert result.err == f'Get "{ME}": invalid proxy address "{shown}": {why}\n', result


def test_unreachable_proxy_keeps_its_password(molv):
    result = whoami(molv, f"http://usr:{SECRET}@127.0.0.1:1")
    assert (result.status, result.stdout) == (1, b""), result
    assert result.err.startswith(f'Get "{ME}": '), result
    assert SECRET.lower() not in result.err.lower(), result
