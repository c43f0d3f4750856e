#!/usr/bin/env python3
"""End-to-end scenarios of the visor under a service manager and a metrics collector: the real
qv-visor talks to a notification socket bound here, and writes the metrics file that Debian's
prometheus-node-exporter, started here on 127.0.0.1, serves.

usage: ops_e2e.py [--list | unittest arguments, e.g. OpsE2E.test_notify_messages_in_order]
"""
import os
import re
import shutil
import signal
import socket
import stat
import time
import urllib.request

from sandbox import HERE, Sandbox, ScenarioCase, long_running, run, wait_for

NODE_EXPORTER = shutil.which("prometheus-node-exporter") or "/usr/bin/prometheus-node-exporter"


class NotifyListener:
    """The service manager's end of the protocol: a datagram socket, every message with the
    monotonic time it was read."""

    def __init__(self, name):
        self.name = name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)
        self.sock.setblocking(False)
        self.messages = []

    def drain(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except BlockingIOError:
                return self.messages
            self.messages.append((time.monotonic(), data.decode()))

    def texts(self):
        return [m for _, m in self.drain()]

    def wait(self, pred, timeout, what):
        return wait_for(lambda: next((m for m in self.texts() if pred(m)), None), timeout, what)

    def close(self):
        self.sock.close()
        if not self.name.startswith("@"):
            os.unlink(self.name)


def unit_watchdog_secs():
    """WatchdogSec of the packaged unit, in seconds."""
    unit = os.path.join(os.path.dirname(os.path.dirname(HERE)), "packaging", "qv-visor.service")
    value = next(line.split("=", 1)[1].strip() for line in open(unit)
                 if line.startswith("WatchdogSec="))
    m = re.fullmatch(r"(\d+)\s*(min|s|)", value)
    assert m, f"WatchdogSec={value} is not in minutes or seconds"
    return int(m.group(1)) * (60 if m.group(2) == "min" else 1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class OpsE2E(ScenarioCase):
    def listener(self, name):
        listener = NotifyListener(name)
        self.addCleanup(listener.close)
        return listener

    def test_notify_messages_in_order(self):
        box = self.sandbox()
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        box.publish("Local", 3)
        sd = self.listener(f"@qv-visor-e2e-{os.getpid()}-{time.monotonic_ns()}")
        env = dict(box.env, NOTIFY_SOCKET=sd.name, WATCHDOG_USEC="30000000")
        box.start_visor("run-non-validator", env=env)

        sd.wait(lambda m: m == "READY=1", 40, "READY=1")
        # Ready only once the first node has survived its first five seconds.
        self.assertIn("successfully restarted child @@ [active_binary_height: 3]", box.out())
        sd.wait(lambda m: m.endswith("health: healthy"), 20, "a healthy status")
        [first] = box.node_pids()
        # The node runs in the same service, but the socket and the watchdog are the visor's.
        with open(f"/proc/{first}/environ", "rb") as f:
            environ = f.read().split(b"\0")
        self.assertFalse([v for v in environ if v.split(b"=")[0] in
                          (b"NOTIFY_SOCKET", b"WATCHDOG_USEC", b"WATCHDOG_PID")])

        box.publish("Local", 4)
        sd.wait(lambda m: "active_binary_height 4" in m and m.endswith("healthy"), 60,
                "the status after the update")
        [second] = box.node_pids()
        texts = sd.texts()
        self.assertEqual(texts[0], "WATCHDOG=1")
        self.assertEqual(texts.count("READY=1"), 1)
        statuses = [m[len("STATUS="):] for m in texts if m.startswith("STATUS=")]
        self.assertEqual(statuses, [
            f"node pid {first}, active_binary_height 3, n_restarts 1, health: not checked yet",
            f"node pid {first}, active_binary_height 3, n_restarts 1, health: healthy",
            f"node down (last pid {first}), active_binary_height 3, n_restarts 2",
            f"node pid {second}, active_binary_height 4, n_restarts 2, health: not checked yet",
            f"node pid {second}, active_binary_height 4, n_restarts 2, health: healthy",
        ])
        self.assertLess(texts.index("READY=1"), texts.index("STATUS=" + statuses[0]))
        self.assertEqual(set(texts) - {"READY=1", "WATCHDOG=1"} - {"STATUS=" + s for s in statuses},
                         set())
        # A ping every iteration: one before every status an iteration sends at least (a
        # node going down is told at once, between two iterations).
        self.assertGreaterEqual(texts.count("WATCHDOG=1"),
                                len([s for s in statuses if not s.startswith("node down")]))

    def test_held_loop_stops_watchdog_pings(self):
        box = self.sandbox()
        # The memory probe runs every iteration; while the marker exists it never returns.
        hold = os.path.join(box.root, "hold")
        fake_bin = os.path.join(box.root, "fakebin")
        box.write(os.path.join(fake_bin, "free"),
                  f"#!/bin/sh\nwhile [ -e '{hold}' ]; do sleep 0.2; done\n"
                  f"exec '{shutil.which('free')}' \"$@\"\n", mode=0o755)
        sd = self.listener(os.path.join(box.root, "notify"))
        env = dict(box.env, NOTIFY_SOCKET=sd.name, WATCHDOG_USEC="10000000",
                   PATH=fake_bin + os.pathsep + box.env.get("PATH", ""))
        box.start_visor("--skip-download", "run-non-validator", env=env)
        sd.wait(lambda m: m == "READY=1", 40, "READY=1")
        n = sd.texts().count("WATCHDOG=1")
        wait_for(lambda: sd.texts().count("WATCHDOG=1") >= n + 2, 20, "two more pings")

        open(hold, "w").close()
        held_at = time.monotonic()
        # One iteration may have pinged before reaching the probe; after it, silence.
        deadline = held_at + 25
        while time.monotonic() < deadline:
            sd.drain()
            time.sleep(0.5)
        pings = [t for t, m in sd.drain() if m == "WATCHDOG=1" and t > held_at]
        self.assertLessEqual(len(pings), 1, pings)
        self.assertTrue(all(t < held_at + 6 for t in pings), pings)
        self.assertIsNone(box.visor.poll())

        # Released, the loop pings again.
        os.unlink(hold)
        wait_for(lambda: any(m == "WATCHDOG=1" and t > deadline for t, m in sd.drain()), 15,
                 "a ping after the loop was released")

    @long_running
    def test_watchdog_margin_on_the_slowest_path(self):
        """A binary server that accepts and never answers, and a node that never survives its
        first five seconds: for longer than a whole round of index queries, no two watchdog
        pings (nor the start and the first ping) are half the unit's WatchdogSec apart."""
        box = self.sandbox()
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        box.publish("Local", 1)
        box.write(os.path.join(box.srv, "Local", "active.silent"), "")
        box.node_mode("crash_after=1")
        watchdog_secs = unit_watchdog_secs()
        sd = self.listener(f"@qv-visor-e2e-{os.getpid()}-{time.monotonic_ns()}")
        env = dict(box.env, NOTIFY_SOCKET=sd.name, WATCHDOG_USEC=str(watchdog_secs * 1000000))
        started = time.monotonic()
        box.start_visor("run-non-validator", env=env)
        # Six index queries of 15 s and their 31 s of pauses, and then some.
        while time.monotonic() - started < 135:
            self.assertIsNone(box.visor.poll(), box.err()[-2000:])
            sd.drain()
            time.sleep(0.5)
        pings = [started] + [t for t, m in sd.drain() if m == "WATCHDOG=1"]
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        print(f"\n{len(gaps)} pings, the longest gap {max(gaps):.1f} s, WatchdogSec "
              f"{watchdog_secs} s")
        self.assertGreater(len(gaps), 10)
        self.assertLess(max(gaps + [time.monotonic() - pings[-1]]), watchdog_secs / 2)
        # The path it was meant to be: start passes all along, and the server's round failed.
        self.assertGreater(box.count("restarting child"), 10)
        self.assertEqual(box.count("successfully restarted child"), 0)
        self.assertIn("could not get remote binary index", box.out())

    def test_metrics_file_never_replaces_a_device_nor_follows_a_link(self):
        """QV_VISOR_METRICS_FILE naming a device node: the device stays, one warning says why,
        the node runs. A link planted at the old temporary name beside the metrics file: its
        target is never written."""
        box = self.sandbox()
        device = os.path.join(box.root, "zero")
        try:
            os.mknod(device, 0o600 | stat.S_IFCHR, os.makedev(1, 5))
        except PermissionError:
            os.mkfifo(device)
        kind = stat.S_IFMT(os.lstat(device).st_mode)
        box.start_visor("--skip-download", "run-non-validator",
                        env=dict(box.env, QV_VISOR_METRICS_FILE=device))
        box.wait_out("could not write the metrics file", timeout=40)
        # The figures are written from the start, before the first node: let it come up.
        box.wait_out("successfully restarted child", timeout=40)
        self.assertEqual(stat.S_IFMT(os.lstat(device).st_mode), kind)
        line = box.line_with("could not write the metrics file")
        self.assertRegex(line, r"not a regular file")
        self.assertEqual(box.count("could not write the metrics file"), 1, box.out())
        self.assertIsNone(box.visor.poll(), box.err())
        self.assertEqual(len(box.node_pids()), 1)
        box.close()

        box = self.sandbox()
        textfiles = os.path.join(box.root, "textfiles")
        os.makedirs(textfiles)
        metrics = os.path.join(textfiles, "qv_visor.prom")
        victim = os.path.join(box.root, "victim")
        box.write(victim, "precious\n")
        os.symlink(victim, metrics + ".tmp")
        box.start_visor("--skip-download", "run-non-validator",
                        env=dict(box.env, QV_VISOR_METRICS_FILE=metrics))

        def node_up():
            try:
                with open(metrics) as f:
                    return "qv_visor_node_up 1" in f.read()
            except OSError:
                return False
        wait_for(node_up, 40, "the metrics file with the node up")
        with open(victim) as f:
            self.assertEqual(f.read(), "precious\n")
        self.assertTrue(os.path.islink(metrics + ".tmp"))
        self.assertNotIn("could not write the metrics file", box.out())

    def test_reported_state_follows_the_node(self):
        """What the outside reads (the metrics file, the service manager's status) shows a
        crash loop as a node down within a loop period, and an orderly stop leaves the node
        down in the metrics file."""
        def metric(box, path, name):
            found = re.search(rf"^{name} (\S+)$", box.read(os.path.relpath(path, box.root)), re.M)
            return float(found.group(1)) if found else None

        for case in ("crash loop", "orderly stop"):
            with self.subTest(case):
                box = self.sandbox()
                try:
                    self.follow(box, case, metric)
                finally:
                    # Nodes of another case would count as strays for the next one.
                    box.close()

    def follow(self, box, case, metric):
        metrics = os.path.join(box.root, "metrics", "qv_visor.prom")
        os.makedirs(os.path.dirname(metrics))
        sd = self.listener(f"@qv-visor-e2e-{os.getpid()}-{time.monotonic_ns()}")
        env = dict(box.env, QV_VISOR_METRICS_FILE=metrics, NOTIFY_SOCKET=sd.name)
        box.start_visor("--skip-download", "run-non-validator", env=env)
        box.wait_out("successfully restarted child")
        wait_for(lambda: metric(box, metrics, "qv_visor_node_up") == 1, 15, "node up")
        [first] = box.node_pids()
        if case == "crash loop":
            # Every later start dies within its first five seconds.
            box.node_mode("crash_after=1")
            os.kill(first, signal.SIGKILL)
            # The first start of the loop and the one after it.
            box.wait_out("restarting child", n=3, timeout=40)
            wait_for(lambda: metric(box, metrics, "qv_visor_node_up") == 0, 10,
                     "the crash loop in the metrics")
            sd.wait(lambda m: m.startswith(f"STATUS=node down (last pid {first})"), 10,
                    "the crash loop in the status")
        else:
            box.visor.send_signal(signal.SIGTERM)
            self.assertEqual(box.visor.wait(timeout=20), 0)
            self.assertEqual(metric(box, metrics, "qv_visor_node_up"), 0)

    def test_memory_metric_is_the_share_in_use(self):
        """On a host with 63 of its 64 GiB available the metric is 1 - MemAvailable/MemTotal,
        1/64, while the restart decision keeps its own calibrated figure (below zero there)."""
        box = self.sandbox()
        kib = 64 << 20
        meminfo = os.path.join(box.root, "meminfo")
        Sandbox.write(meminfo, "".join(f"{k}:{v:>16} kB\n" for k, v in [
            ("MemTotal", kib), ("MemFree", kib - (2 << 20)), ("MemAvailable", kib - (1 << 20)),
            ("Buffers", 1 << 10), ("Cached", 1 << 20), ("SwapCached", 0), ("Active", 1 << 20),
            ("Inactive", 1 << 20), ("SwapTotal", 0), ("SwapFree", 0), ("Shmem", 0),
            ("SReclaimable", 1 << 10)]))
        metrics = os.path.join(box.root, "qv_visor.prom")
        env = dict(box.env, QV_VISOR_METRICS_FILE=metrics)
        # The visor alone sees the host's memory as that file, in a mount namespace of its own.
        box.visor = box.spawn(
            ["unshare", "--mount", "sh", "-c",
             'mount --bind "$1" /proc/meminfo || exit 99; shift; exec "$@"', "sh", meminfo,
             box.visor_path, "--skip-download", "run-non-validator"], "visor", env=env)

        def ratio():
            if box.visor.poll() == 99:
                self.skipTest("a private bind mount over /proc/meminfo is refused here")
            try:
                text = open(metrics).read()
            except FileNotFoundError:
                return None
            m = re.search(r"^qv_visor_memory_used_ratio (\S+)$", text, re.M)
            return m and m.group(1)

        value = float(wait_for(ratio, 40, "the memory metric"))
        self.assertAlmostEqual(value, 1 / 64, places=9)
        self.assertNotIn("child_low_memory: true", box.out())

    def test_metrics_through_node_exporter(self):
        box = self.sandbox()
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        box.publish("Local", 3)
        textfiles = os.path.join(box.root, "textfiles")
        os.makedirs(textfiles)
        port = free_port()
        box.spawn([NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{port}",
                   "--collector.disable-defaults", "--collector.textfile",
                   f"--collector.textfile.directory={textfiles}"], "node_exporter")
        env = dict(box.env, QV_VISOR_METRICS_FILE=os.path.join(textfiles, "qv_visor.prom"))
        box.start_visor("run-non-validator", env=env)

        def scrape():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
                    text = r.read().decode()
            except OSError:
                return {}
            values = {}
            for line in text.splitlines():
                m = re.match(r"^(qv_visor_[a-z_]+(?:\{[^}]*\})?|node_textfile_scrape_error) (\S+)$",
                             line)
                if m:
                    values[m.group(1)] = float(m.group(2))
            return values

        def scrape_until(pred, timeout, what):
            return wait_for(lambda: (lambda v: v if v and pred(v) else None)(scrape()), timeout,
                            what)

        v = scrape_until(lambda v: v.get("qv_visor_node_up") == 1, 40, "the node up")
        self.assertEqual(v["node_textfile_scrape_error"], 0)
        self.assertEqual(v["qv_visor_node_restarts_total"], 1)
        self.assertEqual(v["qv_visor_active_binary_height"], 3)
        self.assertEqual(v["qv_visor_remote_binary_height"], 3)
        self.assertEqual(v["qv_visor_index_query_failures_total"], 0)
        self.assertEqual(v["qv_visor_download_failures_total"], 0)
        self.assertTrue(0 < v["qv_visor_memory_used_ratio"] < 1, v)
        self.assertTrue(any(k.startswith("qv_visor_build_info{") for k in v), v)
        [first] = box.node_pids()
        start = v["qv_visor_node_start_time_seconds"]
        self.assertLess(abs(start - time.time()), 120)
        # The test node writes its consensus time every second.
        v = scrape_until(lambda v: "qv_visor_consensus_time_age_seconds" in v, 20,
                         "the consensus time's age")
        self.assertLess(v["qv_visor_consensus_time_age_seconds"], 30)

        # A restart: the node is killed from outside.
        os.kill(first, 9)
        v = scrape_until(lambda v: v.get("qv_visor_node_restarts_total") == 2
                         and v.get("qv_visor_node_up") == 1, 40, "the restart")
        self.assertGreater(v["qv_visor_node_start_time_seconds"], start)
        self.assertEqual(v["qv_visor_active_binary_height"], 3)

        # An update.
        box.publish("Local", 4)
        v = scrape_until(lambda v: v.get("qv_visor_active_binary_height") == 4
                         and v.get("qv_visor_node_up") == 1, 60, "the update")
        self.assertEqual(v["qv_visor_remote_binary_height"], 4)
        self.assertEqual(v["qv_visor_node_restarts_total"], 3)
        self.assertEqual(v["node_textfile_scrape_error"], 0)
        # No temporary file is left for the collector to trip over.
        self.assertEqual(os.listdir(textfiles), ["qv_visor.prom"])


if __name__ == "__main__":
    run(globals())
