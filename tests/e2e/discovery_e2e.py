#!/usr/bin/env python3
"""End-to-end scenarios: which processes count as a second visor or a stray node.

The visor is started through the wrappers operators use, beside processes that only mention
its name or the node's, and against nodes started by hand.

usage: discovery_e2e.py [--list | unittest arguments, e.g. DiscoveryE2E.test_visor_under_timeout]
"""
import os
import shutil
import signal
import subprocess
import sys

from sandbox import NAME, NODE, ScenarioCase, parent_pid, proc_cmdline, proc_state, run, wait_for



def pids_of_exe(path):
    """Live processes running the executable file `path`, whatever their command lines."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                exe = os.readlink(f"/proc/{entry}/exe")
            except OSError:
                continue
            if exe == path and proc_state(entry) not in (None, "Z"):
                pids.append(int(entry))
    return sorted(pids)


class DiscoveryE2E(ScenarioCase):
    def box(self):
        box = self.sandbox()
        # A wrapper killed by the sandbox does not take the visor with it.
        self.addCleanup(self.kill_all, lambda: pids_of_exe(box.visor_path))
        return box

    def kill_all(self, pids):
        for pid in pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def group(self, box, argv, name, stdin=subprocess.DEVNULL):
        """A process in a session of its own, ended with everything it started."""
        with open(os.path.join(box.root, name + ".out"), "wb") as out:
            proc = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                                    env=box.env, cwd=box.root, start_new_session=True)

        def end():
            self.kill_all(lambda: [-proc.pid])
            if proc.stdin:
                proc.stdin.close()
            proc.wait()
        self.addCleanup(end)
        return proc

    def wait_running(self, box, text, n=1, timeout=60):
        """The line appears while the process the sandbox started as the visor still runs."""
        def ready():
            if box.count(text) >= n:
                return True
            if box.visor.poll() is not None:
                self.fail(f"the visor stopped before {text!r}:\n{box.err()}")
            return False
        wait_for(ready, timeout, f"{n} x {text!r} in the visor's output")

    def assert_keeps_its_node(self, box):
        """The visor runs its node, restarts it when it dies, and stays up."""
        self.wait_running(box, "successfully restarted child")
        [node] = box.node_pids()
        os.kill(node, signal.SIGKILL)
        self.wait_running(box, "successfully restarted child", n=2)
        self.assertEqual(len(box.node_pids()), 1)
        self.assertNotIn(node, box.node_pids())
        self.assertEqual(len(pids_of_exe(box.visor_path)), 1)

    def test_visor_under_timeout(self):
        box = self.box()
        box.visor = box.spawn(["timeout", "600", box.visor_path, "--skip-download",
                               "run-non-validator"], "visor")
        self.assert_keeps_its_node(box)
        [visor] = pids_of_exe(box.visor_path)
        self.assertEqual(parent_pid(visor), box.visor.pid)

    def test_visor_under_a_shell_command(self):
        box = self.box()
        box.visor = box.spawn(["sh", "-c", f"cd {box.bin} && ./{NAME} --skip-download "
                               "run-non-validator"], "visor")
        self.assert_keeps_its_node(box)
        # The shell stays the visor's parent for as long as it runs.
        [visor] = pids_of_exe(box.visor_path)
        self.assertEqual(proc_cmdline(visor)[0], f"./{NAME}")
        self.assertEqual(parent_pid(visor), box.visor.pid)
        self.assertEqual(proc_cmdline(box.visor.pid)[:2], ["sh", "-c"])

    def test_visor_under_a_wrapper_script_of_the_same_name(self):
        box = self.box()
        wrapper = os.path.join(box.root, "wrap", NAME)
        box.write(wrapper, f'#!/bin/sh\n"{box.visor_path}" "$@"\necho "visor exited $?"\n',
                  mode=0o755)
        box.visor = box.spawn([wrapper, "--skip-download", "run-non-validator"], "visor")
        self.assert_keeps_its_node(box)
        # The kernel ran the wrapper as "/bin/sh <wrapper> ...", the visor's parent.
        [visor] = pids_of_exe(box.visor_path)
        self.assertEqual(proc_cmdline(parent_pid(visor))[:2], ["/bin/sh", wrapper])

    def test_look_alike_processes_beside_the_visor(self):
        box = self.box()
        log = os.path.join(box.root, "log", "qv-node.log")
        box.write(log, "")
        lookalikes = [
            self.group(box, ["tail", "-F", log], "tail"),
            self.group(box, ["grep", NAME], "grep", stdin=subprocess.PIPE),
            self.group(box, [sys.executable, "-c", "import time; time.sleep(600)",
                             "--watch", "/opt/qv-node/qv-node", box.node_path], "watcher"),
            self.group(box, ["sh", "-c", "sleep 600; echo", NAME, "qv-node"], "shell"),
        ]
        for proc in lookalikes:
            wait_for(lambda: len(proc_cmdline(proc.pid)) > 1, 10, "a look-alike process")
        box.start_visor("--skip-download", "run-non-validator")
        self.assert_keeps_its_node(box)
        for proc in lookalikes:
            self.assertIsNone(proc.poll())

    def test_node_started_by_hand_still_stops_the_visor(self):
        def copy_of_the_node(box, path):
            os.makedirs(os.path.dirname(path))
            shutil.copy2(NODE, path)
            return [path, "--chain", "Local", "run-non-validator"]

        def script_node(box, path):
            box.write(path, "#!/bin/sh\nsleep 600\n", mode=0o755)
            return [path, "--chain", "Local"]

        for make, first_words in ((copy_of_the_node, 1), (script_node, 2)):
            with self.subTest(make.__name__):
                box = self.box()
                argv = make(box, os.path.join(box.root, "by-hand", "qv-node"))
                stray = self.group(box, argv, "stray")
                want = argv if first_words == 1 else ["/bin/sh", *argv]
                wait_for(lambda: proc_cmdline(stray.pid) == want, 10, "the hand-started node")
                box.start_visor("--skip-download", "run-non-validator")
                self.assert_stderr_fatal(box, "matching procs found for keywords {Pid(")
                err = box.err()
                self.assertIn(f'Pid({stray.pid}): "{" ".join(want)} ', err)
                self.assertIn('} ["qv-node"]', err)
                self.assertIsNone(stray.poll())
                self.assertEqual(box.node_pids(), [])

    def test_second_visor_of_any_name_refuses_and_touches_nothing(self):
        """A copy or a link of the visor under another name, sharing the install's HOME, is
        refused by the lock: the first visor keeps its node, the second writes no console line."""
        def copy_named(box, name):
            path = os.path.join(box.bin, name)
            shutil.copy2(box.visor_path, path)
            return path

        def link_elsewhere(box, name):
            path = os.path.join(box.root, "usr-local-bin", name)
            os.makedirs(os.path.dirname(path))
            os.symlink(box.visor_path, path)
            return path

        for make, name in ((copy_named, "qv-visor.new"), (link_elsewhere, "qv")):
            with self.subTest(name):
                box = self.box()
                self.addCleanup(self.kill_all, lambda: pids_of_exe(os.path.join(box.bin, name)))
                box.start_visor("--skip-download", "run-non-validator")
                self.wait_running(box, "successfully restarted child")
                [node] = box.node_pids()
                second = box.spawn([make(box, name), "--skip-download", "run-non-validator"],
                                   "second")
                self.assertEqual(second.wait(timeout=30), -signal.SIGABRT, box.read("second.err"))
                lock = os.path.join(box.pelt, "visor.lock")
                self.assertIn(f'another visor holds the lock "{lock}" @@ [pid: {box.visor.pid}]',
                              box.read("second.err"))
                self.assertEqual(box.read("second.out"), "")
                self.assertIsNone(box.visor.poll())
                self.assertEqual(box.node_pids(), [node])
                self.assertEqual(box.count("successfully restarted child"), 1)
                # Each case in a process table of its own making: the next one starts clean.
                self.kill_all(lambda: pids_of_exe(os.path.join(box.bin, name)))
                box.close()
                wait_for(lambda: not box.node_pids(), 10, "the case's node to go")

    def test_two_visors_started_together_one_runs(self):
        for round_ in range(3):
            with self.subTest(round_):
                box = self.box()
                argv = [box.visor_path, "--skip-download", "run-non-validator"]
                pair = [box.spawn(argv, "a"), box.spawn(argv, "b")]
                wait_for(lambda: sum(p.poll() is not None for p in pair) >= 1, 30,
                         "one of the two to refuse")
                [loser] = [p for p in pair if p.poll() is not None]
                [winner] = [p for p in pair if p is not loser]
                name = "a" if loser is pair[0] else "b"
                self.assertEqual(loser.returncode, -signal.SIGABRT, box.read(name + ".err"))
                self.assertIn("another visor holds the lock", box.read(name + ".err"))
                other = "b" if name == "a" else "a"
                wait_for(lambda: "successfully restarted child" in box.read(other + ".out")
                         or winner.poll() is not None, 30, "the winner's node")
                self.assertIsNone(winner.poll(), box.read(other + ".err"))
                self.assertEqual(len(box.node_pids()), 1)
                box.close()
                wait_for(lambda: not box.node_pids(), 10, "the case's node to go")


if __name__ == "__main__":
    run(globals())
