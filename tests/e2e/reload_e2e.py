#!/usr/bin/env python3
"""End-to-end scenarios of SIGHUP: the real qv-visor re-executes its program file in place and
takes its running node over, keeping the node's pid; whatever goes wrong on the way falls back to
what a normal start does.

usage: reload_e2e.py [--list | unittest arguments, e.g. ReloadE2E.test_twenty_reloads_keep_the_node]
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

from sandbox import BUILD, ScenarioCase, parent_pid, proc_cmdline, run, wait_for

VISOR_NEXT = os.path.join(BUILD, "tests", "variant", "qv-visor-next")
STARTED = "successfully restarted child"
RELOADED = "reloaded visor"


class NotifyListener:
    """The service manager's end: a datagram socket on an abstract name."""

    def __init__(self):
        self.name = f"@qv-reload-e2e-{os.getpid()}-{time.monotonic_ns()}"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name[1:])
        self.sock.setblocking(False)
        self.messages = []

    def texts(self):
        while True:
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except BlockingIOError:
                return list(self.messages)

    def close(self):
        self.sock.close()


def version_of(path):
    return subprocess.run([path, "--version"], capture_output=True, text=True,
                          check=True).stdout.strip()


class ReloadE2E(ScenarioCase):
    def running_box(self, *args, env=None, **kw):
        box = self.sandbox(**kw)
        if env:
            box.env.update(env)
        box.start_visor("--skip-download", "run-non-validator", *args)
        box.wait_out(STARTED, timeout=60)
        [node] = box.node_pids()
        return box, node

    def reload(self, box, n):
        """SIGHUP, and the n-th reload's line from the new image."""
        os.kill(box.visor.pid, signal.SIGHUP)
        box.wait_out(RELOADED, n=n, timeout=60)

    @staticmethod
    def children_of(pid):
        return [int(e) for e in os.listdir("/proc") if e.isdigit() and parent_pid(int(e)) == pid]

    def assert_alive(self, box):
        self.assertIsNone(box.visor.poll(), box.err())

    def test_twenty_reloads_keep_the_node(self):
        box, node = self.running_box()
        visor = box.visor.pid
        # One reload first: what a start sets up once (the log files, the runtime) is there
        # from then on, so only growth per reload remains to be seen.
        self.reload(box, 1)
        fds = box.settled_fd_count(visor)
        rss = box.vm_kib(visor)
        for n in range(2, 22):
            self.reload(box, n)
            self.assertEqual(box.node_pids(), [node])
        self.assert_alive(box)
        self.assertEqual(box.count("took over the node from the visor before the reload"), 21)
        self.assertEqual(box.count("restarting child"), 1)
        self.assertEqual(len(box.node_starts()), 1)
        self.assertEqual(box.settled_fd_count(visor), fds)
        # A leak of a few KiB per reload would show over twenty; the allocator's own noise not.
        self.assertLess(box.vm_kib(visor) - rss, 4096)
        self.assertEqual(box.zombie_children(visor), [])
        # Neither the hand-over's descriptors nor its naming reach a node started later.
        os.kill(node, signal.SIGKILL)
        box.wait_out(STARTED, n=2, timeout=60)
        [second] = box.node_pids()
        self.assertNotEqual(second, node)
        with open(f"/proc/{second}/environ", "rb") as f:
            names = [v.split(b"=")[0] for v in f.read().split(b"\0")]
        self.assertNotIn(b"QV_VISOR_REEXEC_FDS", names)
        self.assertEqual(sorted(os.listdir(f"/proc/{second}/fd")), ["0", "1", "2"])
        # The stop still stops: SIGTERM has kept its meaning.
        box.visor.send_signal(signal.SIGTERM)
        self.assertEqual(box.wait_fatal(60), 0)
        self.assertEqual(box.node_pids(), [])

    def test_service_manager_hears_the_reload(self):
        sd = NotifyListener()
        self.addCleanup(sd.close)
        box, node = self.running_box(env={"NOTIFY_SOCKET": sd.name, "WATCHDOG_USEC": "4000000"})
        wait_for(lambda: "READY=1" in sd.texts(), 20, "READY=1")
        self.reload(box, 1)
        wait_for(lambda: sd.texts().count("READY=1") == 2, 20, "READY=1 after the reload")
        texts = sd.texts()
        reloading = [i for i, m in enumerate(texts) if m.startswith("RELOADING=1\n")]
        self.assertEqual(len(reloading), 1, texts)
        usec = int(texts[reloading[0]].split("\nMONOTONIC_USEC=")[1])
        self.assertLessEqual(usec, time.monotonic_ns() // 1000)
        self.assertGreater(usec, time.monotonic_ns() // 1000 - 60_000_000)
        status = f"STATUS=reloaded, now running {version_of(box.visor_path)}"
        self.assertEqual(texts.index("READY=1", reloading[0]) - 1, texts.index(status), texts)
        self.assertLess(texts.index("READY=1"), reloading[0])
        # The new image kept the watchdog: pings go on after the reload.
        n = texts.count("WATCHDOG=1")
        wait_for(lambda: sd.texts().count("WATCHDOG=1") >= n + 2, 20, "pings after the reload")
        self.assertEqual(box.node_pids(), [node])

    def test_reload_during_a_download(self):
        box = self.served_sandbox()
        [node] = box.node_pids()
        # Build 2 never finishes arriving.
        box.publish("Local", 2, marker="endless")
        partial = box.node_path + ".download"
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 0, 60,
                 "a download in progress")
        curls = [p for p in box.sandbox_pids() + self.children_of(box.visor.pid)
                 if os.path.basename(box.program_of(proc_cmdline(p))) == "curl"]
        self.assertTrue(curls)
        os.kill(box.visor.pid, signal.SIGHUP)
        box.wait_out(RELOADED, timeout=60)
        self.assertIn("dropped the download the reload cut short", box.out())
        # The abandoned download's program is gone and collected, not left as a zombie.
        wait_for(lambda: not [p for p in curls if os.path.exists(f"/proc/{p}")], 20,
                 "the abandoned download to be collected")
        self.assertEqual(box.node_pids(), [node])
        self.assertEqual(box.count("failed to spawn child"), 0)

    def test_reload_during_a_start_pass(self):
        box = self.sandbox()
        box.start_visor("--skip-download", "run-non-validator")
        box.wait_out("restarting child", timeout=60)
        # The pass waits five seconds for the node to survive: the reload waits for it.
        os.kill(box.visor.pid, signal.SIGHUP)
        box.wait_out(RELOADED, timeout=60)
        out = box.out()
        self.assertLess(out.index(STARTED), out.index("reloading visor"))
        [node] = box.node_pids()
        self.assertIn(f"[node_pid: {node}]", box.line_with(RELOADED))
        self.assertEqual(len(box.node_starts()), 1)

    def test_two_hangups_in_quick_succession(self):
        box, node = self.running_box()
        os.kill(box.visor.pid, signal.SIGHUP)
        os.kill(box.visor.pid, signal.SIGHUP)
        box.wait_out(RELOADED, timeout=60)
        # The second may fold into the first or be served after it; either way one node runs on
        # and the visor still answers a later one.
        time.sleep(1)
        n = box.count(RELOADED)
        self.reload(box, n + 1)
        self.assert_alive(box)
        self.assertEqual(box.node_pids(), [node])
        self.assertEqual(box.count("does not check out"), 0)

    def test_reload_onto_a_newer_program(self):
        box, node = self.running_box()
        old = version_of(box.visor_path)
        new = version_of(VISOR_NEXT)
        self.assertNotEqual(old, new)
        # As a package upgrade does: the new file is renamed over the running one's path.
        staged = box.visor_path + ".dpkg-new"
        shutil.copy2(VISOR_NEXT, staged)
        os.replace(staged, box.visor_path)
        self.reload(box, 1)
        self.assertIn(new.split(" ", 1)[1], box.line_with(RELOADED))
        self.assertEqual(os.readlink(f"/proc/{box.visor.pid}/exe"), box.visor_path)
        self.assertEqual(box.node_pids(), [node])

    def test_reload_onto_a_missing_program(self):
        box, node = self.running_box()
        moved = box.visor_path + ".away"
        os.rename(box.visor_path, moved)
        os.kill(box.visor.pid, signal.SIGHUP)
        box.wait_out("could not reload the visor, going on as before", timeout=60)
        self.assertIn("No such file or directory",
                      box.line_with("could not reload the visor"))
        # The old image carries on: its loop goes on checking the node.
        lines = box.count("child status")
        os.kill(node, signal.SIGKILL)
        box.wait_out(STARTED, n=2, timeout=60)
        self.assertGreaterEqual(box.count("child status"), lines)
        self.assertEqual(box.count(RELOADED), 0)
        # And reloads once the program is back.
        [second] = box.node_pids()
        os.rename(moved, box.visor_path)
        self.reload(box, 1)
        self.assertEqual(box.node_pids(), [second])

    def test_broken_visor_json_is_not_reloaded_onto_and_a_changed_one_waits(self):
        box, node = self.running_box()
        config = os.path.join(box.bin, "visor.json")
        box.write(config, '{"chain": "Local", "chain": "Sandbox"}')
        os.kill(box.visor.pid, signal.SIGHUP)
        box.wait_out("visor.json cannot be read, not reloading", timeout=60)
        self.assert_alive(box)
        box.write(config, json.dumps({"chain": "Sandbox"}))
        self.reload(box, 1)
        self.assertIn("the node's configuration changed, it takes effect at the node's next start",
                      box.out())
        self.assertEqual(box.node_pids(), [node])
        os.kill(node, signal.SIGKILL)
        box.wait_out(STARTED, n=2, timeout=60)
        self.assertEqual(box.node_starts()[-1]["args"][:2], ["--chain", "Sandbox"])

    def program_script(self, box, body, python=False):
        """Puts a script where the visor's program was; the real visor moves beside it (same
        directory, so it finds the same node and visor.json) and the script ends by exec'ing
        it, as the program the reload runs."""
        real = box.visor_path + "-real"
        shutil.copy2(box.visor_path, real)
        if python:
            text = (f"#!{sys.executable}\nimport os, signal, sys\n{body}\n"
                    f"os.execv({real!r}, [{real!r}] + sys.argv[1:])\n")
        else:
            # bash: the descriptor may be numbered above 9, which sh does not redirect.
            text = f"#!/bin/bash\n{body}\nexec '{real}' \"$@\"\n"
        # Renamed over the running program's path, as an upgrade does: the file itself is busy.
        staged = box.visor_path + ".new"
        box.write(staged, text, mode=0o755)
        os.replace(staged, box.visor_path)

    def test_broken_hand_over_falls_back_to_a_normal_start(self):
        box, node = self.running_box()
        garbage = os.path.join(box.root, "garbage.json")
        box.write(garbage, '{"format": 1, "visor_pid": 1}')
        # The record's descriptor is replaced by a plain file before the new image reads it.
        self.program_script(box, f'fd=${{QV_VISOR_REEXEC_FDS#*,}}\neval "exec $fd<\'{garbage}\'"')
        os.kill(box.visor.pid, signal.SIGHUP)
        box.wait_out("does not check out", timeout=60)
        self.assertIn("is not a sealed record", box.line_with("does not check out"))
        box.wait_out("stopped the node the visor before the reload left", timeout=60)
        box.wait_out(STARTED, n=2, timeout=60)
        [second] = box.node_pids()
        self.assertNotEqual(second, node)
        self.assertEqual(box.count("another visor holds the lock"), 0)
        self.assert_alive(box)

    def test_node_that_dies_during_the_reload_is_restarted(self):
        box, node = self.running_box()
        # Python, not a shell: a shell would collect the dead node itself, which no program
        # between the two images does.
        self.program_script(box, f"os.kill({node}, signal.SIGKILL)", python=True)
        os.kill(box.visor.pid, signal.SIGHUP)
        box.wait_out(RELOADED, timeout=60)
        # Still its unreaped child, started when recorded: taken over, then found dead.
        self.assertIn(f"[node_pid: {node}]", box.line_with(RELOADED))
        box.wait_out(STARTED, n=2, timeout=60)
        self.assertIn("[reason: \"dead\"]", box.line_with("the node needs a restart"))
        [second] = box.node_pids()
        self.assertNotEqual(second, node)
        self.assertEqual(box.zombie_children(box.visor.pid), [])


if __name__ == "__main__":
    run(globals())
