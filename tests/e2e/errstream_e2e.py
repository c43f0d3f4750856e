#!/usr/bin/env python3
"""End-to-end scenarios: what a dead node leaves in its error stream.

The node here is a small script installed as qv-node: it answers --version, writes bytes that
are not UTF-8 to its error stream, outlives the visor's five-second check and then crashes.

usage: errstream_e2e.py [--list | unittest arguments, e.g. ErrStreamE2E.test_bytes_that_are_not_text]
"""
import os

from sandbox import ScenarioCase, run, wait_for

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"

# More bytes than one read of the visor's search, none of them UTF-8.
JUNK = "head -c 70000 /dev/zero | tr '\\000' '\\377' >&2\n"


def script_node(box, stream):
    """Installs a node that writes `stream` (shell lines writing to fd 2) and dies after 6 s."""
    box.write(box.node_path,
              "#!/bin/sh\n"
              'if [ "$1" = "--version" ]; then echo "qv-node script"; exit 0; fi\n'
              "echo 'qv-node started'\n"
              + stream +
              "sleep 6\n"
              "exit 1\n",
              mode=0o755)


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmHWM for {pid}")


class ErrStreamE2E(ScenarioCase):
    def test_bytes_that_are_not_text(self):
        box = self.sandbox()
        # A character cut in the middle, then a long run of bytes that are never UTF-8.
        script_node(box, "printf 'thread panicked at \\342\\202' >&2\n" + JUNK)
        box.start_visor("--skip-download", "run-non-validator")

        def restarted_twice():
            self.assertIsNone(box.visor.poll(), box.err())
            return box.count("successfully restarted child") >= 2
        wait_for(restarted_twice, 90, "the node's restart after its crash")
        first = box.err_files()[0]
        with open(first, "rb") as f:
            stream = f.read()
        self.assertTrue(stream.startswith(b"thread panicked at \xe2\x82\xff\xff"), stream[:40])
        self.assertEqual(len(stream), len("thread panicked at ") + 2 + 70000)
        self.assertNotIn("child has configuration error", box.err())

    def test_configuration_error_after_bytes_that_are_not_text(self):
        box = self.sandbox()
        script_node(box, "printf '\\377\\376' >&2\n" + JUNK +
                    "echo 'qv-node: CONFIGURATION ERROR in chain settings' >&2\n")
        box.start_visor("--skip-download", "run-non-validator")
        box.wait_out("successfully restarted child", timeout=60)
        self.assert_stderr_fatal(box, "child has configuration error ")
        self.assertIn("child status @@ [start_time: Time(", box.err())
        [stream] = box.err_files()
        self.assertIn(f'[err_fln: "{stream}"]', box.err())

    def test_huge_stream_does_not_swell_the_visor(self):
        box = self.sandbox()
        # 1 GiB of holes after the junk, where no configuration error is reported.
        script_node(box, JUNK + "truncate -s 1G /proc/self/fd/2\n")
        box.start_visor("--skip-download", "run-non-validator")
        box.wait_out("successfully restarted child", timeout=60)
        before = peak_rss_kib(box.visor.pid)

        def restarted_twice():
            self.assertIsNone(box.visor.poll(), box.err())
            return box.count("successfully restarted child") >= 2
        wait_for(restarted_twice, 120, "the node's restart after its crash")
        self.assertEqual(os.path.getsize(box.err_files()[0]), 1 << 30)
        growth = peak_rss_kib(box.visor.pid) - before
        self.assertLess(growth, 16 * 1024, f"the visor's peak RSS grew by {growth} KiB")

    def test_live_stream_outlives_its_date(self):
        """The clock moves 22 days on while one node runs: the day switch removes the
        error-stream directories whose date has passed, but never the one the running node
        writes to."""
        if not os.path.exists(FAKETIME_LIB):
            self.skipTest("faketime is not installed (scripts/setup installs it)")
        box = self.sandbox()
        offset = os.path.join(box.root, "faketime")
        box.write(offset, "+0\n")
        box.script_node("unset LD_PRELOAD FAKETIME_TIMESTAMP_FILE FAKETIME_NO_CACHE "
                        "FAKETIME_DONT_FAKE_MONOTONIC\nexec \"$REAL\" \"$@\"\n")
        asan = ":".join(o for o in [box.env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]
                        if o)
        env = dict(box.env, LD_PRELOAD=FAKETIME_LIB, FAKETIME_TIMESTAMP_FILE=offset,
                   FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1", ASAN_OPTIONS=asan)
        box.start_visor("--skip-download", "run-non-validator", env=env)
        box.wait_out("successfully restarted child", timeout=30)
        [stream] = box.err_files()
        [node] = wait_for(box.node_like_pids, 10, "the node")
        # A directory of a node long gone: its removal shows that the prune ran.
        passed = os.path.join(box.pelt, "data", "visor_child_stderr", "20000101")
        box.write(os.path.join(passed, "1", "2000-01-01T00:00:00Z"), "old\n")
        box.write(offset, "+22d\n")
        wait_for(lambda: not os.path.exists(passed), 30, "the prune at the day switch")
        self.assertTrue(os.path.isfile(stream), box.out())
        self.assertEqual(box.node_like_pids(), [node])
        self.assertEqual(box.count("restarting child"), 1, box.out())


if __name__ == "__main__":
    run(globals())
