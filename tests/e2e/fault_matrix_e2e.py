#!/usr/bin/env python3
"""The fault matrix: the real qv-visor in its sandbox against a broken host, a misbehaving
node, a broken binary server and signals at awkward moments. Each scenario states the sound
behaviour in its docstring and ends by checking that the node binary is byte for byte what it
should be and that no process of the sandbox is left over or running twice.

usage: fault_matrix_e2e.py [--list | unittest arguments, e.g. FaultMatrixE2E.test_node_ignores_sigterm]
"""
import os
import shutil
import signal
import re
import subprocess
import sys
import time

from sandbox import (NODE, ScenarioCase, long_running, parent_pid, proc_cmdline, run, sha256,
                     wait_for)

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def curl_pids():
    """curl runs of the visor (their command lines name no path: the URL comes on stdin).
    Scenarios run in a PID namespace of their own, or one at a time."""
    return [int(e) for e in os.listdir("/proc") if e.isdigit()
            and proc_cmdline(e)[:3] == ["curl", "--config", "-"]]


def mount(*args):
    return subprocess.run(["mount", *args], capture_output=True, text=True)


class FaultMatrixE2E(ScenarioCase):
    def sandbox(self, chain="Local", prefix="visor-e2e-"):
        box = super().sandbox(chain, prefix)
        # Shown by ctest only when the scenario fails.
        self.addCleanup(lambda: print(f"\n--- visor output (end)\n{box.out()[-4000:]}\n"
                                      f"--- visor standard error (end)\n{box.err()[-2000:]}",
                                      file=sys.stderr))
        return box

    # Shared checks ---------------------------------------------------------------------------

    def assert_single_node(self, box):
        """At most one node instance; a copy a node forked of itself (a helper, or the leak
        checker's tracer of a sanitizer build at exit) is part of its instance."""
        pids = box.node_like_pids()
        pids = [p for p in pids if parent_pid(p) not in pids]
        self.assertLessEqual(len(pids), 1, [proc_cmdline(p) for p in pids])
        return pids

    def stop_and_assert_clean(self, box, binary_sha=None, single=True):
        """SIGTERM ends the visor with status 0 and takes every process of the sandbox with it;
        the node binary is what it should be."""
        if binary_sha is not None:
            self.assertEqual(sha256(box.node_path), binary_sha)
        self.assertIsNone(box.visor.poll(), box.err()[-2000:])
        if single:
            self.assert_single_node(box)
        box.visor.send_signal(signal.SIGTERM)
        self.assertEqual(box.visor.wait(timeout=20), 0, box.err()[-2000:])
        wait_for(lambda: box.sandbox_pids() == [] and curl_pids() == [], 10,
                 "every process of the sandbox to go")
        self.assertFalse(os.path.exists(box.node_path + ".download"))

    @staticmethod
    def start_on_installed_build(box):
        """Starts the visor without downloads; the installed binary's digest, which the
        scenario's end compares with what is installed then."""
        before = sha256(box.node_path)
        box.start_visor("--skip-download", "run-non-validator")
        return before

    def running_box(self, chain="Local", skip_download=True, env=None):
        box = self.sandbox(chain)
        args = (["--skip-download"] if skip_download else []) + ["run-non-validator"]
        box.start_visor(*args, env=env)
        return box

    def mount_or_skip(self, *args):
        res = mount(*args)
        if res.returncode != 0:
            self.skipTest(f"the kernel refuses the mount here ({res.stderr.strip()}); the "
                          "scenario needs root in a mount namespace of its own")
        self.addCleanup(lambda: mount("-l", "--make-private", args[-1]) and
                        subprocess.run(["umount", "-l", args[-1]], capture_output=True))

    # Host --------------------------------------------------------------------------------------
    def test_home_on_a_full_file_system(self):
        """HOME on a tiny file system with not one byte free: the visor starts, keeps exactly
        one node running and restarts it when it dies; nothing it fails to write stops it."""
        box = self.sandbox()
        self.mount_or_skip("-t", "tmpfs", "-o", "size=512k", "tmpfs", box.home)
        os.makedirs(box.pelt)
        with open(os.path.join(box.home, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        # A node that writes nothing, so that only the visor meets the full disk.
        box.script_node("exec python3 -c 'import time; time.sleep(600)' \"$0\"\n")
        before = self.start_on_installed_build(box)
        box.wait_out("successfully restarted child", timeout=30)
        pid = self.visor_child(box)
        os.kill(pid, signal.SIGKILL)
        box.wait_out("successfully restarted child", n=2, timeout=30)
        self.stop_and_assert_clean(box, before)

    def test_home_read_only(self):
        """HOME on a read-only mount: the visor cannot keep its files there; it says why on
        standard error and stops (a fatal stop), and starts no node it could not watch."""
        box = self.sandbox()
        self.mount_or_skip("--bind", box.home, box.home)
        res = mount("-o", "remount,ro,bind", box.home)
        self.assertEqual(res.returncode, 0, res.stderr)
        before = self.start_on_installed_build(box)
        code = box.wait_fatal(60)
        self.assertEqual(code, -signal.SIGABRT, box.out() + box.err())
        self.assertIn("Read-only file system", box.err())
        self.assertEqual(box.node_like_pids(), [])
        self.assertEqual(sha256(box.node_path), before)

    def test_error_streams_out_of_inodes(self):
        """The error-stream file system runs out of inodes while the node runs: the node's
        restart fails pass after pass with the reason, never a fatal stop, and the node runs
        again as soon as an inode is free."""
        box = self.sandbox()
        streams = os.path.join(box.pelt, "data", "visor_child_stderr")
        os.makedirs(streams)
        self.mount_or_skip("-t", "tmpfs", "-o", "size=1m,nr_inodes=64", "tmpfs", streams)
        before = self.start_on_installed_build(box)
        box.wait_out("successfully restarted child", timeout=30)
        filler = os.path.join(streams, "filler")
        os.makedirs(filler)
        n = 0
        try:
            while True:
                open(os.path.join(filler, str(n)), "w").close()
                n += 1
        except OSError:
            pass
        [pid] = self.assert_single_node(box)
        os.kill(pid, signal.SIGKILL)
        box.wait_out("failed to spawn child, retrying", n=2, timeout=40)
        self.assertIn("No space left on device", box.line_with("failed to spawn child, retrying"))
        self.assertIsNone(box.visor.poll(), box.err()[-2000:])
        self.assertEqual(self.assert_single_node(box), [])
        shutil.rmtree(filler)
        box.wait_out("successfully restarted child", n=2, timeout=30)
        self.stop_and_assert_clean(box, before)

    def test_temporary_area_unwritable(self):
        """<pelt>/tmp on a read-only mount: commands whose output would be kept there still run;
        the node is started, restarted when it dies, and the visor stays up."""
        box = self.sandbox()
        tmp = os.path.join(box.pelt, "tmp")
        os.makedirs(tmp)
        self.mount_or_skip("-t", "tmpfs", "-o", "size=64k,ro", "tmpfs", tmp)
        before = self.start_on_installed_build(box)
        box.wait_out("successfully restarted child", timeout=30)
        [pid] = self.assert_single_node(box)
        os.kill(pid, signal.SIGKILL)
        box.wait_out("successfully restarted child", n=2, timeout=30)
        self.stop_and_assert_clean(box, before)

    def test_clock_steps_back_and_forward(self):
        """The wall clock set forward by three hours and then back by six during a run: the
        node advances all along, so it is not restarted, although its consensus time now lies
        hours in the future or hours behind the visor's clock."""
        if not os.path.exists(FAKETIME_LIB):
            self.skipTest("faketime is not installed (scripts/setup installs it)")
        box = self.sandbox()
        offset = os.path.join(box.root, "faketime")
        box.write(offset, "+0\n")
        metrics = os.path.join(box.root, "metrics", "qv_visor.prom")
        os.makedirs(os.path.dirname(metrics))
        # The node keeps the true time: its consensus time comes from the network, not from
        # this host's clock.
        box.script_node("unset LD_PRELOAD FAKETIME_TIMESTAMP_FILE FAKETIME_NO_CACHE "
                        "FAKETIME_DONT_FAKE_MONOTONIC\nexec \"$REAL\" \"$@\"\n")
        # A sanitizer runtime wants to come first; the shim is loaded before it here.
        asan = ":".join(o for o in [box.env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]
                        if o)
        env = dict(box.env, LD_PRELOAD=FAKETIME_LIB, FAKETIME_TIMESTAMP_FILE=offset,
                   FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1", ASAN_OPTIONS=asan,
                   QV_VISOR_METRICS_FILE=metrics)
        before = sha256(box.node_path)
        box.start_visor("--skip-download", "run-non-validator", env=env)
        box.wait_out("successfully restarted child", timeout=30)
        [pid] = self.assert_single_node(box)

        def consensus_age():
            text = box.read(os.path.relpath(metrics, box.root))
            found = re.search(r"^qv_visor_consensus_time_age_seconds (\S+)$", text, re.M)
            return float(found.group(1)) if found else None

        # Each step is seen by a health check (the age the visor measures moves with it; an
        # age below zero shows as 0), and three more checks run on the new time.
        for step, seen_by_a_check in (("+3h", lambda a: a is not None and abs(a - 10800) < 120),
                                      ("-3h", lambda a: a is not None and a < 120)):
            box.write(offset, step + "\n")
            wait_for(lambda: seen_by_a_check(consensus_age()), 20, f"a health check after {step}")
            for _ in range(3):
                seen = os.stat(metrics).st_mtime_ns
                wait_for(lambda: os.stat(metrics).st_mtime_ns != seen, 20, "the next check")
        self.assertNotIn("needs a restart", box.out())
        self.assertEqual(box.count("restarting child"), 1, box.out())
        self.assertEqual(self.assert_single_node(box), [pid])
        self.stop_and_assert_clean(box, before)

    # Node --------------------------------------------------------------------------------------
    def test_node_ignores_sigterm(self):
        """A node that ignores SIGTERM: an orderly stop of the visor gives it the grace period
        (QV_VISOR_STOP_GRACE_SECS) and then SIGKILL, so it still ends within seconds."""
        box = self.sandbox()
        box.env["QV_VISOR_STOP_GRACE_SECS"] = "2"
        box.script_node("trap '' TERM\nexec \"$REAL\" \"$@\"\n")
        before = self.start_on_installed_build(box)
        box.wait_out("successfully restarted child", timeout=30)
        [pid] = self.assert_single_node(box)
        with open(f"/proc/{pid}/status") as f:
            ignored = int(next(l for l in f if l.startswith("SigIgn:")).split()[1], 16)
        self.assertTrue(ignored & (1 << (signal.SIGTERM - 1)))
        self.stop_and_assert_clean(box, before)
        self.assertIn(f'the node ended @@ [pid: {pid}] @ [stopped_by: "SIGKILL after SIGTERM and '
                      '2 s"]', box.out())

    def visor_child(self, box):
        """The visor's one running child that is not a curl run: the node."""
        kids = [p for p in box.sandbox_pids() if parent_pid(p) == box.visor.pid]
        self.assertEqual(len(kids), 1, [proc_cmdline(p) for p in kids])
        return kids[0]

    # Script nodes exec at once: a shell that forks while the visor checks for a second node
    # would be seen as one.
    def test_node_closes_its_standard_streams(self):
        """A node that closes standard input, output and error and goes on: it is supervised
        like any other; when it dies it is restarted."""
        box = self.sandbox()
        box.script_node("exec <&- >&- 2>&- python3 -c 'import time; time.sleep(600)' \"$0\"\n")
        before = self.start_on_installed_build(box)
        box.wait_out("successfully restarted child", timeout=30)
        pid = self.visor_child(box)
        self.assertFalse({"0", "1", "2"} & set(os.listdir(f"/proc/{pid}/fd")))
        os.kill(pid, signal.SIGKILL)
        box.wait_out("successfully restarted child", n=2, timeout=30)
        self.assertNotEqual(self.visor_child(box), pid)
        self.stop_and_assert_clean(box, before)

    def test_stray_left_by_a_dead_node_does_not_block_the_next_start(self):
        """A node that starts a look-alike of itself in a session of its own (out of the node's
        process group) and then dies: the look-alike still writes to the dead node's error
        stream; the kill step ends it too, so the next start is not refused and the visor
        does not stop."""
        box = self.sandbox()
        box.script_node('if [ "$1" = helper ]; then sleep 600; exit 0; fi\n'
                        "exec python3 -c 'import os, sys, time\n"
                        "time.sleep(1)\n"
                        "if os.fork() == 0:\n"
                        "    os.setsid()\n"
                        "    os.execv(\"/bin/sh\", [\"sh\", sys.argv[1], \"helper\"])\n"
                        "time.sleep(5)\n"
                        "sys.exit(1)' \"$0\"\n")
        before = self.start_on_installed_build(box)
        box.wait_out("successfully restarted child", timeout=30)
        box.wait_out("restarting child", n=2, timeout=30)
        box.wait_out("successfully restarted child", n=2, timeout=30)
        self.assertIsNone(box.visor.poll(), box.err()[-2000:])
        # The helper of the running node at most, nothing of earlier starts.
        helpers = [p for p in box.sandbox_pids() if proc_cmdline(p)[-1:] == ["helper"]]
        self.assertLessEqual(len(helpers), 1, helpers)
        self.stop_and_assert_clean(box, before)

    def test_node_floods_standard_error(self):
        """A node that writes 160 MiB to standard error as fast as it can and then dies: the
        visor's memory does not follow the size of the error stream when it looks for the
        configuration-error marker, and the node is restarted. (HOME is a tmpfs of its own, so
        that the flood stays off the host's disk.)"""
        box = self.sandbox()
        self.mount_or_skip("-t", "tmpfs", "-o", "size=256m", "tmpfs", box.home)
        os.makedirs(box.pelt)
        box.script_node('if [ -e "$0.flooded" ]; then exec "$REAL" "$@"; fi\n'
                        ": > \"$0.flooded\"\n"
                        "exec python3 -c 'import os\n"
                        "line = b\"qv-node: a line of noise on standard error\\n\" * 20000\n"
                        "for _ in range((160 << 20) // len(line)): os.write(2, line)\n"
                        "raise SystemExit(1)'\n")
        before = self.start_on_installed_build(box)
        box.wait_out("restarting child", timeout=30)
        base_kib = box.vm_kib(box.visor.pid)
        box.wait_out("successfully restarted child", timeout=90)
        [err_file] = [f for f in box.err_files() if os.path.getsize(f) > 100 << 20]
        grown_kib = box.vm_kib(box.visor.pid, "VmHWM") - base_kib
        print(f"\nerror stream {os.path.getsize(err_file) >> 20} MiB, the visor grew by "
              f"{grown_kib} KiB at most")
        self.assertLess(grown_kib, 64 << 10)
        self.stop_and_assert_clean(box, before)

    @long_running
    def test_node_exits_in_a_tight_loop(self):
        """A node that exits the moment it starts, for two minutes on chain Testnet: at most
        six starts a minute (a start pass lasts five seconds and is followed by a pause), one
        chat post in 300 s, and the visor itself stays below 10 % of one core."""
        box = self.sandbox("Testnet")
        box.start_chat_sink()
        box.secrets(slack_key="xoxb-e2e-token", testnet_slack_channel="C-E2E")
        box.node_mode("crash_after=0")
        before = self.start_on_installed_build(box)
        box.wait_out("restarting child", timeout=30)
        started = time.monotonic()
        n0 = box.count("restarting child")
        cpu0 = self.cpu_secs(box.visor.pid)
        # A rate and a share of a core are only seen over time, so this window stays: it
        # samples the visor and the node count every second meanwhile.
        while time.monotonic() - started < 120:
            self.assertIsNone(box.visor.poll(), box.err()[-2000:])
            self.assert_single_node(box)
            time.sleep(1)
        minutes = (time.monotonic() - started) / 60
        per_minute = (box.count("restarting child") - n0) / minutes
        cpu_share = (self.cpu_secs(box.visor.pid) - cpu0) / (minutes * 60)
        print(f"\nstarts per minute {per_minute:.1f}, visor CPU {cpu_share:.1%}, "
              f"posts {len(box.chat_posts())}")
        self.assertGreaterEqual(per_minute, 4)
        self.assertLessEqual(per_minute, 7)
        self.assertLess(cpu_share, 0.10)
        self.assertEqual(len(wait_for(box.chat_posts, 10, "the chat post")), 1)
        self.assertEqual(box.count("Alerting if slack configured: "), 1)
        self.stop_and_assert_clean(box, before)

    @staticmethod
    def cpu_secs(pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    # Binary server -------------------------------------------------------------------------------
    def bad_index(self, text):
        """The server's index is not a build index: the round of six attempts ends in "could
        not get remote binary index" naming the reason, and the running node and its binary
        stay as they are."""
        box = self.served_sandbox()
        [pid] = self.assert_single_node(box)
        before = sha256(box.node_path)
        box.write(os.path.join(box.srv, "Local", "active"), text)
        box.wait_out("could not get remote binary index @@ [chain: Local] @ [error: ", timeout=60)
        self.assertIn("not a build index", box.line_with("could not get remote binary index"))
        self.assertEqual(box.node_like_pids(), [pid])
        self.assertEqual(box.count("restarting child"), 1)
        self.stop_and_assert_clean(box, before)

    def test_stop_in_the_middle_of_a_download(self):
        """SIGTERM while a build is half fetched: the visor stops in order and the partial
        qv-node.download goes with the download; the installed binary stays."""
        box = self.served_sandbox()
        before = sha256(box.node_path)
        box.publish("Local", 2, marker="stall")
        partial = box.node_path + ".download"
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 0, 30,
                 "the partial download")
        self.stop_and_assert_clean(box, before)

    def test_download_that_never_ends(self):
        """A build served at 4 KiB/s for ever (above curl's low-speed floor): the download ends
        at QV_VISOR_DOWNLOAD_MAX_SECS with "could not download qv-node", the partial file is
        removed, and the running node and its binary stay."""
        box = self.served_sandbox(QV_VISOR_DOWNLOAD_MAX_SECS="8")
        [pid] = self.assert_single_node(box)
        before = sha256(box.node_path)
        box.publish("Local", 2, marker="endless")
        started = time.monotonic()
        box.wait_out("could not download qv-node @@ [chain: Local] @ [index: 2]", timeout=60)
        self.assertLess(time.monotonic() - started, 8 + 15 + 10)
        # The time limit ended it, not a size check.
        self.assertRegex(box.line_with("could not download qv-node"),
                         r"Operation timed out after 80[0-9]{2} milliseconds")
        self.assertEqual(box.node_like_pids(), [pid])
        self.stop_and_assert_clean(box, before)

    @long_running
    def test_build_that_is_another_program(self):
        """A build that answers --version but is some other program that exits at once: the
        visor cannot tell it from a node (the printed version is not used), installs it whole,
        starts it again and again as a crashing node without stopping, and takes the next good
        build."""
        box = self.served_sandbox()
        other = b"#!/bin/sh\n[ \"$1\" = --version ] && { echo qv-node 9; exit 0; }\nexit 3\n"
        box.publish("Local", 2, content=other)
        box.wait_out("restarting child @@ [active_binary_height: 2]", n=2, timeout=40)
        with open(box.node_path, "rb") as f:
            self.assertEqual(f.read(), other)
        self.assertIsNone(box.visor.poll(), box.err()[-2000:])
        box.publish("Local", 3)
        box.wait_out("successfully restarted child @@ [active_binary_height: 3]", timeout=60)
        self.stop_and_assert_clean(box, sha256(NODE))

    def test_server_that_accepts_and_never_answers(self):
        """A binary server that takes the connection and never answers a build request: the
        download gives up within curl's 30 s low-speed window, the node keeps running."""
        box = self.served_sandbox()
        [pid] = self.assert_single_node(box)
        before = sha256(box.node_path)
        box.publish("Local", 2, marker="silent")
        started = time.monotonic()
        box.wait_out("could not download qv-node @@ [chain: Local] @ [index: 2]", timeout=90)
        print(f"\ngave up after {time.monotonic() - started:.0f} s")
        self.assertEqual(box.node_like_pids(), [pid])
        self.stop_and_assert_clean(box, before)

    def test_download_of_one_gib_keeps_memory_flat(self):
        """A 1 GiB build (the test node padded with zeros, still a runnable program): it goes
        to disk, not through the visor's memory; VmRSS stays within 16 MiB of where it was."""
        box = self.served_sandbox()
        base_kib = box.vm_kib(box.visor.pid)
        box.publish("Local", 2, marker="pad", marker_text=str(1 << 30))
        peak = base_kib
        deadline = time.monotonic() + 150
        while "successfully restarted child @@ [active_binary_height: 2]" not in box.out():
            self.assertLess(time.monotonic(), deadline, box.out()[-3000:])
            self.assertIsNone(box.visor.poll(), box.err()[-2000:])
            peak = max(peak, box.vm_kib(box.visor.pid))
            time.sleep(0.05)
        print(f"\nVmRSS {base_kib} KiB before, {peak} KiB at most during the download")
        self.assertEqual(os.path.getsize(box.node_path), 1 << 30)
        self.assertLess(peak - base_kib, 16 << 10)
        self.stop_and_assert_clean(box)

    def test_build_larger_than_the_cap(self):
        """A build larger than QV_VISOR_BUILD_MAX_BYTES is refused as it is announced: a failed
        download that names the cap, no partial file, the running node and its binary stay."""
        node_size = os.path.getsize(NODE)
        box = self.served_sandbox(QV_VISOR_BUILD_MAX_BYTES=str(node_size + 4096))
        [pid] = self.assert_single_node(box)
        before = sha256(box.node_path)
        box.publish("Local", 2, marker="pad", marker_text=str(4 * node_size))
        box.wait_out("could not download qv-node @@ [chain: Local] @ [index: 2]", timeout=60)
        line = box.line_with("could not download qv-node")
        self.assertIn(f"more than QV_VISOR_BUILD_MAX_BYTES ({node_size + 4096} bytes)", line)
        self.assertEqual(box.node_like_pids(), [pid])
        self.stop_and_assert_clean(box, before)

    def test_build_larger_than_the_free_space(self):
        """The visor's directory (where the build is downloaded beside the installed one) on a
        file system with 64 MiB free, and a 200 MB build: the download is refused before it
        writes, so the file system the node shares never fills; the reason is said, no partial
        file is left, the running node and its binary stay."""
        box = self.sandbox()
        saved = {}
        for name in os.listdir(box.bin):
            with open(os.path.join(box.bin, name), "rb") as f:
                saved[name] = (f.read(), os.stat(os.path.join(box.bin, name)).st_mode)
        used = sum(len(data) for data, _ in saved.values())
        self.mount_or_skip("-t", "tmpfs", "-o", f"size={used + (64 << 20)}", "tmpfs", box.bin)
        for name, (data, mode) in saved.items():
            with open(os.path.join(box.bin, name), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(box.bin, name), mode)
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        box.publish("Local", 1)
        box.start_visor("run-non-validator")
        box.wait_out("successfully restarted child @@ [active_binary_height: 1]", timeout=60)
        [pid] = self.assert_single_node(box)
        before = sha256(box.node_path)
        free_before = self.free_bytes(box.bin)
        box.publish("Local", 2, marker="pad", marker_text=str(200_000_000))
        box.wait_out("could not download qv-node @@ [chain: Local] @ [index: 2]", timeout=60)
        line = box.line_with("could not download qv-node")
        self.assertIn("not enough free space", line)
        self.assertIn("200000000", line)
        self.assertGreater(self.free_bytes(box.bin), free_before - (1 << 20))
        self.assertEqual(box.node_like_pids(), [pid])
        self.stop_and_assert_clean(box, before)

    @staticmethod
    def free_bytes(path):
        st = os.statvfs(path)
        return st.f_bavail * st.f_frsize

    def test_directory_name_with_quote_and_backslash(self):
        """A directory name with a double quote and a backslash (the visor's own, and HOME
        below it): builds are downloaded and installed as anywhere else."""
        box = self.sandbox(prefix='visor-e2e-"q\\b-')
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        box.publish("Local", 1, content=open(NODE, "rb").read() + b"\0build-1")
        box.start_visor("run-non-validator")
        box.wait_out("successfully restarted child @@ [active_binary_height: 1]", timeout=60)
        self.assertNotIn("could not download qv-node", box.out())
        self.stop_and_assert_clean(box, sha256(os.path.join(box.srv, "Local", "1", "qv-node")))

    def test_chat_service_answering_a_large_body(self):
        """The chat service takes the alert and answers 200 with a 10 MB body: the alert is
        delivered, and posted once, never again within the retry schedule."""
        box = self.sandbox("Testnet")
        box.start_chat_sink("--body-bytes", str(10 << 20))
        box.secrets(slack_key="xoxb-e2e-token", testnet_slack_channel="C-E2E")
        box.node_mode("crash_after=0")
        before = self.start_on_installed_build(box)
        box.wait_out("Alerting if slack configured: ", timeout=40)
        wait_for(box.chat_posts, 15, "the chat post")
        # A post that must not come has no event to wait for: retries would come 1, 2, 4 and
        # 8 s apart, so the watch lasts past the last of them, 15 s after the first post.
        deadline = time.monotonic() + 18
        while time.monotonic() < deadline:
            self.assertEqual(len(box.chat_posts()), 1)
            time.sleep(0.5)
        self.stop_and_assert_clean(box, before)

    # Signals while a download is in flight ---------------------------------------------------
    def signal_mid_download(self, sig):
        """The node runs build 1 and build 2 is half downloaded when the visor gets the signal;
        then a new visor starts at once, as systemd's Restart=always would (outside systemd's
        control group, so nothing else ends what the first left).

        SIGTERM, SIGINT: the first visor kills the node and the download and exits 0 (SIGHUP
        reloads instead; reload_e2e.py covers it mid-download).
        SIGKILL: the node is left, curl dies with the visor (its parent-death signal); the new
        visor stops the node left behind.
        Either way the installed binary is build 1 byte for byte until the new visor installs
        a complete build 2, and then one node runs."""
        box = self.served_sandbox()
        [first_node] = self.assert_single_node(box)
        before = sha256(box.node_path)
        box.publish("Local", 2, marker="stall")
        partial = box.node_path + ".download"
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 0, 30,
                 "the partial download")
        box.visor.send_signal(sig)
        code = box.visor.wait(timeout=20)
        self.assertEqual(sha256(box.node_path), before)
        if sig == signal.SIGKILL:
            self.assertEqual(code, -signal.SIGKILL)
            self.assertEqual(box.node_like_pids(), [first_node])
        else:
            self.assertEqual(code, 0)
            self.assertIn(f"stopping visor and its node @@ [signal: {sig.name}]", box.out())
            wait_for(lambda: box.sandbox_pids() == [] and curl_pids() == [], 10,
                     "the node and curl to go")

        os.remove(os.path.join(box.srv, "Local", "2", "qv-node.stall"))
        box.start_visor("run-non-validator", name="visor")
        box.wait_out("successfully restarted child @@ [active_binary_height: 2]", timeout=60)
        if sig == signal.SIGKILL:
            self.assertIn(f"stopping a node left running by an earlier visor @@ [pid: {first_node}]",
                          box.out())
        [node] = self.assert_single_node(box)
        self.assertNotEqual(node, first_node)
        started = time.monotonic()
        wait_for(lambda: not [p for p in box.sandbox_pids() if p != node] and curl_pids() == [],
                 60, "nothing of the first visor left")
        print(f"\nthe first visor's processes were gone {time.monotonic() - started:.0f} s "
              "after the new visor's node started")
        self.stop_and_assert_clean(box, sha256(os.path.join(box.srv, "Local", "2", "qv-node")))


for _name, _text in [("more_digits_than_64_bits", "18446744073709551616\n"),
                     ("negative", "-3\n"), ("html", "<html><body>502 Bad Gateway</body></html>\n"),
                     ("white_space_only", " \n\t \n")]:
    def _case(self, text=_text):
        self.bad_index(text)
    _case.__doc__ = FaultMatrixE2E.bad_index.__doc__
    setattr(FaultMatrixE2E, f"test_index_{_name}", _case)

for _sig in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL):
    def _case(self, sig=_sig):
        self.signal_mid_download(sig)
    _case.__doc__ = FaultMatrixE2E.signal_mid_download.__doc__
    setattr(FaultMatrixE2E, f"test_{_sig.name.lower()}_mid_download_then_restart", _case)


if __name__ == "__main__":
    run(globals())
