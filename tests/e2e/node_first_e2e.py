#!/usr/bin/env python3
"""End-to-end scenarios of the node first: what the visor can do with what it has (start the
installed build, restart a dead node) never waits on the binary server, and what is installed
is known across restarts of the visor.

usage: node_first_e2e.py [--list | unittest arguments, e.g. NodeFirstE2E.test_installed_build_is_known_at_start]
"""
import json
import os
import re
import signal
import time

from sandbox import NODE, ScenarioCase, run, sha256, wait_for


def build_bytes(tag):
    """The test node with a few bytes appended: it still runs, and has a digest of its own."""
    with open(NODE, "rb") as f:
        return f.read() + b"\0" + tag


def record_of(path):
    with open(path) as f:
        return json.load(f)


class NodeFirstE2E(ScenarioCase):
    def stop(self, box, proc):
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=20), 0)
        wait_for(lambda: box.node_pids() == [], 10, "the node to go")

    def restart_visor(self, box, name, *args, env=None):
        """A new visor after the last one stopped; the server's log starts empty."""
        if os.path.exists(os.path.join(box.srv, "requests.log")):
            os.remove(os.path.join(box.srv, "requests.log"))
        return box.start_visor(*(args or ("run-non-validator",)), env=env, name=name)

    def test_installed_build_is_known_at_start(self):
        box = self.sandbox()
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        record = box.node_path + ".build"
        prev = box.node_path + ".prev"
        # Build 1 is byte for byte the installed binary: nothing to keep as the previous one.
        box.publish("Local", 1)
        box.start_visor("run-non-validator")
        box.wait_out("successfully restarted child @@ [active_binary_height: 1]")
        self.assertFalse(os.path.exists(prev))
        build1 = sha256(box.node_path)
        self.assertEqual(record_of(record), {"index": 1, "sha256": build1})

        box.publish("Local", 2, content=build_bytes(b"build-2"))
        box.wait_out("successfully restarted child @@ [active_binary_height: 2]", timeout=40)
        build2 = sha256(box.node_path)
        self.assertEqual(sha256(prev), build1)
        self.assertEqual(record_of(record), {"index": 2, "sha256": build2})
        self.stop(box, box.visor)

        # A restart with the newest build installed downloads nothing, keeps the previous
        # build, and shows the installed build from its first line on.
        metrics = os.path.join(box.root, "qv_visor.prom")
        env = dict(box.env, QV_VISOR_METRICS_FILE=metrics)
        visor = self.restart_visor(box, "visor2", env=env)
        seen = set()

        def started():
            m = re.search(r"^qv_visor_active_binary_height (\S+)$", box.read("qv_visor.prom"), re.M)
            if m:
                seen.add(m.group(1))
            return "successfully restarted child" in box.read("visor2.out")
        wait_for(started, 30, "the node's start")
        out = box.read("visor2.out")
        self.assertIn("restarting child @@ [active_binary_height: 2]", out)
        self.assertNotIn("downloading new qv-node binary", out)
        self.assertEqual(seen, {"2"})
        self.assertNotIn("/Local/2/qv-node", box.server_requests())
        self.assertEqual(sha256(prev), build1)
        self.assertEqual(sha256(box.node_path), build2)
        self.stop(box, visor)

        # Without downloads the record still names the build.
        visor = self.restart_visor(box, "visor3", "--skip-download", "run-non-validator")
        wait_for(lambda: "successfully restarted child" in box.read("visor3.out"), 30,
                 "the node's start")
        self.assertIn("restarting child @@ [active_binary_height: 2]", box.read("visor3.out"))
        self.assertEqual(box.server_requests(), [])
        self.stop(box, visor)

        # Rolled back by hand: the record no longer matches the binary and is not obeyed.
        os.rename(prev, box.node_path)
        visor = self.restart_visor(box, "visor4", "--skip-download", "run-non-validator")
        wait_for(lambda: "successfully restarted child" in box.read("visor4.out"), 30,
                 "the node's start")
        out = box.read("visor4.out")
        line = next(l for l in out.splitlines() if "installed build record discarded" in l)
        self.assertIn(f"[sha256: {build1}]", line)
        self.assertIn("restarting child @@ [active_binary_height: 0]", out)
        self.assertEqual(sha256(box.node_path), build1)

    def test_server_that_fails_at_start_does_not_hold_the_node(self):
        """A server that refuses, or accepts and never answers: the installed build runs within
        seconds of the visor's start, and the server is asked again from the loop."""
        for case in ("refused", "silent"):
            with self.subTest(case):
                box = self.sandbox()
                try:
                    self.server_fails_at_start(box, case)
                finally:
                    # Nodes of one case would count as strays for the next one.
                    box.close()

    def server_fails_at_start(self, box, case):
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        box.publish("Local", 1)
        if case == "refused":
            box.stop_binary_server()
        else:
            box.write(os.path.join(box.srv, "Local", "active.silent"), "")
        started = time.monotonic()
        box.start_visor("run-non-validator")
        wait_for(box.node_pids, 12, "the node")
        print(f"\n{case}: node up after {time.monotonic() - started:.1f} s")
        box.wait_out("successfully restarted child @@ [active_binary_height: 0]", timeout=10)
        self.assertIn("the binary server did not answer, starting the installed build", box.out())
        self.assertNotIn("no qv-node build installed yet", box.out())

    def test_dead_node_is_restarted_whatever_the_server_does(self):
        """An index query or a download that hangs (the server accepts and never answers): a
        node killed meanwhile is restarted on the installed build within a loop period and one
        start pass."""
        for case in ("index query", "download"):
            with self.subTest(case):
                box = self.served_sandbox()
                try:
                    self.restarted_while_server_hangs(box, case)
                finally:
                    box.close()

    def restarted_while_server_hangs(self, box, case):
        [pid] = box.node_pids()
        if case == "index query":
            box.write(os.path.join(box.srv, "Local", "active.silent"), "")
            n = len(box.server_requests())
            wait_for(lambda: len(box.server_requests()) > n, 30, "an index query that hangs")
        else:
            box.publish("Local", 2, content=build_bytes(b"build-2"), marker="silent")
            wait_for(lambda: "/Local/2/qv-node" in box.server_requests(), 30,
                     "a download that hangs")
        os.kill(pid, signal.SIGKILL)
        killed = time.monotonic()
        box.wait_out("successfully restarted child @@ [active_binary_height: 1]", n=2, timeout=17)
        print(f"\n{case}: restarted after {time.monotonic() - killed:.1f} s")
        [node] = box.node_pids()
        self.assertNotEqual(node, pid)


if __name__ == "__main__":
    run(globals())
