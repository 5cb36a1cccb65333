"""A Python host on the network platform: a nats-server of the test's own on loopback, in the
secure deployment the feed writes, the feed serving the simulated market, and the module's
NatsPlatform reading the host's settings from the environment."""

import os
import re
import shutil
import subprocess
import time

import pytest

import norvane

FEED = os.environ.get("NORVANE_FEED")
SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"
pytestmark = pytest.mark.skipif(
    not norvane._norvane.has_nats or not FEED or not os.path.exists(SERVER),
    reason="the network platform, norvane-feed and nats-server are needed")


def wait_for(condition, seconds=30.0):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        found = condition()
        if found:
            return found
        time.sleep(0.05)
    return None


@pytest.fixture
def network(tmp_path, monkeypatch):
    net = tmp_path / "net"
    subprocess.run([FEED, "--write-server-config", str(net), "--listen", "127.0.0.1:4222"],
                   check=True, capture_output=True)
    log = tmp_path / "server.log"
    server = subprocess.Popen([SERVER, "-c", str(net / "nats-server.conf"), "-a", "127.0.0.1",
                               "-p", "-1", "-l", str(log)])
    feed = None
    try:
        def listening():
            text = log.read_text() if log.exists() else ""
            found = re.search(r"Listening for client connections on ([0-9.]+:[0-9]+)", text)
            return found and "tls://" + found.group(1)
        url = wait_for(listening)
        assert url, "nats-server did not start"
        feed = subprocess.Popen([FEED, "--env-file", str(net / "feed.env"), "--nats", url],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for line in (net / "host.env").read_text().splitlines():
            if "=" in line and not line.lstrip().startswith("#"):
                key, value = line.split("=", 1)
                monkeypatch.setenv(key.strip(), value.strip())
        yield url
    finally:
        for process in (feed, server):
            if process is not None:
                process.terminate()
                process.wait(timeout=30)


def test_a_python_host_streams_a_sorted_window_from_the_feed(network):
    import norvane.nats

    with norvane.nats.NatsPlatform(servers=[network]) as platform:
        assert platform.wait_until_ready(30), platform.waiting_for()
        assert "LAST" in platform.field_names()
        channel = norvane.Channel(sym="CHAIN.MAJORS", fields=["LAST"], sorted_field="LAST",
                                  descending=True, displayed_instruments=5)
        channel.on_multi_change(lambda e: None)
        channel.on_multi_update(lambda e: None)
        assert channel.subscribe()

        def filled():
            channel.dispatch(0.1)
            rows = channel.window()
            return len(rows) == 5 and all("LAST" in row.fields for row in rows) and rows

        rows = wait_for(filled)
        assert rows, "the window did not fill"
        lasts = [row.fields["LAST"][1] for row in rows]
        assert lasts == sorted(lasts, reverse=True)
        channel.unsubscribe()
