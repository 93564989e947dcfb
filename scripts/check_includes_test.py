"""Tests of scripts/check-includes on small trees made for each case."""

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-includes")

TABLE = """\
# lowest first
core:
platform: core
net: platform core
operator: net platform core
platform/internal: operator
"""

# A tree that keeps every rule: each case changes or adds files to it.
CLEAN = {
    "src/core/error.h": "#pragma once\n#include <string>\n",
    "src/core/error.cpp": '#include "core/error.h"\n#include "build_info.h"\n',
    "src/platform/file.h": '#pragma once\n#include "core/error.h"\n',
    "src/platform/file.cpp": '#include "platform/file.h"\n#include "platform/internal/fd.h"\n',
    "src/platform/internal/fd.h": "#pragma once\n",
    "src/net/http.h": "#pragma once\n",
    "src/net/http.cpp": '#include "net/http.h"\n#include "platform/file.h"\n',
    "src/net/http_test.cpp": '#include "net/http.h"\n#include "testing/testing.h"\n',
    "src/net/test_server.h": '#pragma once\n#include "core/error.h"\n',
}


def run(tmp_path, files, graph=None, table=TABLE):
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (tmp_path / "cmake").mkdir(exist_ok=True)
    (tmp_path / "cmake" / "package-deps.txt").write_text(table)
    args = [sys.executable, SCRIPT, "--root", str(tmp_path)]
    if graph is not None:
        graph_file = tmp_path / "build-graph.txt"
        graph_file.write_text(textwrap.dedent(graph).replace("ROOT", str(tmp_path)))
        args += ["--graph", str(graph_file)]
    done = subprocess.run(args, capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


def test_clean_tree_passes(tmp_path):
    assert run(tmp_path, CLEAN) == (0, [])


@pytest.mark.parametrize("files, refused", [
    # A lower package includes a higher one.
    ({"src/core/text.cpp": '#include "core/error.h"\n\n#include "net/http.h"\n'},
     ['src/core/text.cpp:3: package core may not include "net/http.h" (core may use: nothing)']),
    # Angle brackets do not get round it.
    ({"src/platform/x.cpp": "#include <net/http.h>\n"},
     ['src/platform/x.cpp:1: package platform may not include "net/http.h" '
      "(platform may use: core)"]),
    # Allowed package, but an internal header of it.
    ({"src/net/x.cpp": '#include "platform/internal/fd.h"\n'},
     ['src/net/x.cpp:1: "platform/internal/fd.h" is internal to package platform']),
    # A package named on the internal line may; another may not.
    ({"src/operator/x.cpp": '#include "platform/internal/fd.h"\n',
      "src/net/y.cpp": '#include "platform/internal/fd.h"\n'},
     ['src/net/y.cpp:1: "platform/internal/fd.h" is internal to package platform']),
    # The shared test support is for tests and the test-only code of a package; a name that only
    # looks like test code is shipped code.
    ({"src/net/http_client.cpp": '#include "testing/testing.h"\n',
      "src/net/testing/server.h": '#include "testing/testing.h"\n',
      "src/net/test_fixture.cpp": '#include "testing/testing.h"\n'},
     ['src/net/http_client.cpp:1: "testing/testing.h": only tests and their helpers may include '
      "the shared test support",
      'src/net/test_fixture.cpp:1: "testing/testing.h": only tests and their helpers may include '
      "the shared test support"]),
    # A package's test-only code is for tests, probes and other test-only code, of its own
    # package or of one above.
    ({"src/net/http.cpp": '#include "net/http.h"\n#include "net/testing/server.h"\n',
      "src/operator/x.cpp": '#include "platform/testing/files.h"\n',
      "src/operator/x_test.cpp": '#include "platform/testing/files.h"\n',
      "src/operator/testing/probe_main.cpp": '#include "platform/testing/files.h"\n',
      "src/net/testing/server.h": '#include "platform/testing/files.h"\n',
      "src/platform/testing/files.h": '#include "platform/file.h"\n',
      "src/core/testing/x.h": '#include "platform/testing/files.h"\n'},
     ['src/core/testing/x.h:1: package core may not include "platform/testing/files.h" '
      "(core may use: nothing)",
      'src/net/http.cpp:2: "net/testing/server.h": only tests, probes and test support may '
      "include a package's test-only code",
      'src/operator/x.cpp:1: "platform/testing/files.h": only tests, probes and test support '
      "may include a package's test-only code"]),
    ({"src/net/x.cpp": '  #  include "../core/error.h"\n'},
     ['src/net/x.cpp:1: "../core/error.h": include paths start at src/, without ".."']),
    ({"src/net/x.cpp": '#include "provision/plan.h"\n'},
     ['src/net/x.cpp:1: "provision/plan.h": provision is not a package in '
      "cmake/package-deps.txt"]),
    ({"src/provision/plan.cpp": '#include "core/error.h"\n'},
     ["src/provision/plan.cpp:1: package provision is not in cmake/package-deps.txt"]),
])
def test_refused_includes(tmp_path, files, refused):
    assert run(tmp_path, {**CLEAN, **files}) == (1, refused)


@pytest.mark.parametrize("table, refused", [
    (TABLE + "core: net\n", ["cmake/package-deps.txt:7: core is listed twice (first on line 2)"]),
    (TABLE + "net/internal: core\n",
     ["cmake/package-deps.txt:7: core may use net/internal only if it may use net"]),
    (TABLE.replace("core:\n", "core: operator\n"),
     ["cmake/package-deps.txt:2: dependencies must run one way: core -> operator -> core"]),
    (TABLE + "cmd: operator shell\n",
     ["cmake/package-deps.txt:7: cmd names shell, which is not in the table"]),
    (TABLE + "just words\n",
     ["cmake/package-deps.txt:7: not \"package: packages it may use\": 'just words'"]),
])
def test_refused_tables(tmp_path, table, refused):
    assert run(tmp_path, CLEAN, table=table) == (1, refused)


# A build graph in the form CMake writes it, agreeing with CLEAN.
GRAPH = """\
target molv_core
dir ROOT/src/core
source ROOT/src/core/error.cpp
link fmt::fmt
target molv_platform
dir ROOT/src/platform
source ROOT/src/platform/file.cpp
link molv_core
public molv_core
target molv_net
dir ROOT/src/net
source ROOT/src/net/http.cpp
link molv_platform
target net_test
dir ROOT/src/net
source ROOT/src/net/http_test.cpp
link molv_net
link molv_testing
"""


def test_graph_that_agrees_passes(tmp_path):
    assert run(tmp_path, CLEAN, GRAPH) == (0, [])


@pytest.mark.parametrize("files, graph, refused", [
    # A library links what its package may not use.
    ({}, GRAPH.replace("link fmt::fmt", "link molv_net"),
     ["src/core/CMakeLists.txt: molv_core links molv_net, which package core may not use"]),
    ({}, GRAPH + "link molv_testing\n".replace("link", "target molv_operator\n"
                                               "dir ROOT/src/operator\nlink"),
     ["src/operator/CMakeLists.txt: molv_operator links molv_testing, which only tests may link"]),
    # Nor a package's test support library, nor its test-only sources.
    ({"src/net/testing/server.cpp": '#include "net/http.h"\n'},
     GRAPH + "target molv_net_testing\ndir ROOT/src/net\nsource ROOT/src/net/testing/server.cpp\n"
     "link molv_net\ntarget molv_operator\ndir ROOT/src/operator\n"
     "source ROOT/src/net/testing/server.cpp\nlink molv_net_testing\nlink molv_net\n",
     ["src/operator/CMakeLists.txt: molv_operator links molv_net_testing, which only tests, "
      "probes and benchmarks may link",
      "src/operator/CMakeLists.txt: molv_operator is built from src/net/testing/server.cpp, "
      "which is test-only code"]),
    # A source includes a package that its library does not link.
    ({"src/net/http.cpp": '#include "net/http.h"\n#include "core/error.h"\n'}, GRAPH,
     ['src/net/http.cpp:2: molv_net includes "core/error.h" but does not link molv_core']),
    # A public dependency that no public header needs, and the reverse.
    ({}, GRAPH.replace("link molv_platform\n", "link molv_platform\npublic molv_platform\n"),
     ["src/net/CMakeLists.txt: molv_net links molv_platform publicly, but no public header of "
      "net includes it (make it private)"]),
    ({"src/net/http.h": '#pragma once\n#include "platform/file.h"\n'}, GRAPH,
     ["src/net/http.h:2: a public header of net includes platform, so molv_net must link "
      "molv_platform publicly"]),
    # A test reaches core only through a private dependency of net; the test-only header's
    # include counts for the test.
    ({"src/net/http_test.cpp": '#include "net/test_server.h"\n'}, GRAPH,
     ['src/net/test_server.h:2: net_test includes "core/error.h" but does not reach (linked, '
      "or public in what it links) molv_core"]),
])
def test_refused_graphs(tmp_path, files, graph, refused):
    assert run(tmp_path, {**CLEAN, **files}, graph) == (1, refused)


def test_test_reaches_through_public_dependencies(tmp_path):
    # net_test links net and platform; platform passes core on publicly.
    graph = GRAPH.replace("link molv_testing\n", "link molv_testing\nlink molv_platform\n")
    files = {"src/net/http_test.cpp": '#include "net/test_server.h"\n#include "core/error.h"\n'}
    assert run(tmp_path, {**CLEAN, **files}, graph) == (0, [])
