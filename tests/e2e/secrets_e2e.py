#!/usr/bin/env python3
"""End-to-end scenarios: secrets stay secret, a secrets file that cannot be read is told, the
visor's memory is closed to others, and kept files do not pile up.

usage: secrets_e2e.py [--list | unittest arguments, e.g. SecretsE2E.test_unreadable_secrets_are_told]
"""
import os
import signal
import subprocess
import time

from sandbox import NAME, ScenarioCase, run

TOKEN = "xoxb-4242-E2E-NEVERSHOWN"


def files_holding(root, needle, written):
    """Every file under `root` whose bytes contain `needle`, but for those the test wrote."""
    found = []
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            if path in written:
                continue
            try:
                with open(path, "rb") as f:
                    if needle.encode() in f.read():
                        found.append(path)
            except OSError:
                pass
    return found


class SecretsE2E(ScenarioCase):
    def assert_token_nowhere(self, box):
        self.assertNotIn(TOKEN, box.out())
        self.assertNotIn(TOKEN, box.err())
        self.assertNotIn("xoxb", box.err())
        written = {os.path.join(box.pelt, "api_secrets.json"),
                   os.path.join(box.pelt, "code", "static_config")}
        self.assertEqual(files_holding(box.home, TOKEN, written), [])

    def test_fatal_stops_show_no_token(self):
        # Each file stops the visor while it is read; none of the texts may carry the token.
        cases = {
            "comment after the token": ("api_secrets.json",
                                        '{\n  "slack_key": "Bearer ' + TOKEN + '", # the "alerts" bot\n'
                                        '  "testnet_slack_channel": "C0TESTNET"\n}\n'),
            "hash inside the token": ("api_secrets.json",
                                      '{\n  "testnet_slack_channel": "C0",\n'
                                      '  "slack_key": "' + TOKEN + '#1", "x": "y"\n}\n'),
            "static configuration": ("code/static_config",
                                     '{\n  "aws_name": "NvTestnet",\n'
                                     '  "apis": {"chat": "' + TOKEN + '#2"}, "version": "1"\n}\n'),
        }
        # One after the other: two visors of one name would stop each other.
        for name, (rel, content) in cases.items():
            with self.subTest(name):
                box = self.sandbox("Testnet")
                try:
                    box.write(os.path.join(box.pelt, rel), content)
                    box.start_visor("--skip-download", "run-non-validator")
                    self.assert_stderr_fatal(box, "[line_no: ")
                    self.assert_token_nowhere(box)
                finally:
                    box.close()

    def test_unreadable_secrets_are_told_once(self):
        cases = {
            "empty": ("", "parse error"),
            "truncated": ('{"slack_key": "' + TOKEN, "parse error"),
            "not UTF-8": ('{"slack_key": "' + TOKEN + '\udcff"}', "valid UTF-8"),
            "a key twice": ('{"slack_key": "' + TOKEN + '", "slack_key": "x"}',
                            "duplicate field `slack_key`"),
        }
        for name, (content, reason) in cases.items():
            with self.subTest(name):
                box = self.sandbox()
                try:
                    self.check_told_once(box, content, reason)
                finally:
                    box.close()

    def test_what_is_not_a_secrets_file_is_told_once(self):
        """A secrets file that is a dangling link, a link loop, a FIFO or a directory: one
        warning that names the problem, the defaults, and a node that runs (a FIFO without a
        writer never blocks the visor)."""
        cases = {
            "dangling link": (lambda p: os.symlink(p + ".gone", p), "a dangling link"),
            "link loop": (lambda p: os.symlink(p, p), "a link loop"),
            "FIFO": (os.mkfifo, "a FIFO, not a regular file"),
            "directory": (os.mkdir, "a directory, not a regular file"),
        }
        for name, (make, reason) in cases.items():
            with self.subTest(name):
                box = self.sandbox()
                try:
                    self.check_told_once(box, None, reason, make=make)
                finally:
                    box.close()

    def check_told_once(self, box, content, reason, make=None):
        path = os.path.join(box.pelt, "api_secrets.json")
        if make is not None:
            make(path)
        else:
            with open(path, "wb") as f:
                f.write(content.encode("utf-8", "surrogateescape"))
        box.start_visor("--skip-download", "run-non-validator")
        box.wait_out("successfully restarted child")
        warn = [line for line in box.out().splitlines()
                if "api_secrets.json cannot be read" in line]
        self.assertEqual(len(warn), 1, box.out())
        self.assertIn(f" WARN >>> {NAME} @@ api_secrets.json cannot be read: ", warn[0])
        self.assertIn(f'[fln: "{path}"] @ [reason: ', warn[0])
        self.assertIn(reason, warn[0])
        # Told before the node starts, once.
        self.assertLess(box.out().index("api_secrets.json cannot be read"),
                        box.out().index("restarting child"))
        self.assert_token_nowhere(box)
        self.assertIsNone(box.visor.poll())

    def test_failed_alert_is_said_without_the_token(self):
        """A critical message whose post fails (the chat service refuses the connection, or
        answers with a certificate nobody trusts) leaves one console line with the reason, and
        never the token."""
        for case in ("refused", "untrusted certificate"):
            with self.subTest(case):
                box = self.sandbox("Testnet")
                try:
                    if case == "untrusted certificate":
                        box.start_chat_sink()
                        del box.env["SSL_CERT_FILE"]  # the sink's own CA is not trusted
                    box.secrets(slack_key=TOKEN, testnet_slack_channel="C0TESTNET")
                    box.start_visor("--skip-download", "run-non-validator")
                    box.wait_out("successfully restarted child")
                    [node] = box.node_pids()
                    os.kill(node, signal.SIGKILL)
                    # The post is tried five times over 15 s before it counts as failed.
                    box.wait_out("could not post a critical message", timeout=60)
                    line = box.line_with("could not post a critical message")
                    self.assertIn("[error: ", line)
                    self.assertIn("visor child in bad state, restarting", line)
                    self.assert_token_nowhere(box)
                finally:
                    box.close()

    def test_unused_key_of_any_type_keeps_the_settings(self):
        box = self.sandbox()
        url = box.start_binary_server()
        box.secrets(slack_key=TOKEN, visor_remote=url, internal_ips={"a": "10.0.0.1"},
                    b_keys=["not", "a", "map"])
        box.publish("Local", 1)
        box.start_visor("run-non-validator")
        box.wait_out("successfully restarted child")
        # The binary server named in the file was asked: the file was read.
        self.assertIn("/Local/1/qv-node", box.server_requests())
        self.assertNotIn("api_secrets.json cannot be read", box.out())
        self.assert_token_nowhere(box)

    def test_memory_is_closed_to_the_same_user(self):
        box = self.sandbox()
        argv = [box.visor_path, "--skip-download", "run-non-validator"]
        reader = ["cat"]
        if os.geteuid() == 0:
            # Root reads any process; the check needs an ordinary user on both sides.
            for dirpath, dirnames, filenames in os.walk(box.root):
                for n in dirnames + filenames:
                    os.chmod(os.path.join(dirpath, n), 0o777)
            os.chmod(box.root, 0o777)
            drop = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            argv = drop + argv
            reader = drop + reader
        proc = box.spawn(argv, "visor")
        box.visor = proc
        box.wait_out("starting visor")
        with open(f"/proc/{proc.pid}/status") as f:
            uid = next(line.split()[1] for line in f if line.startswith("Uid:"))
        self.assertNotEqual(uid, "0")
        # A process that is not dumpable has its /proc entries owned by root ...
        self.assertEqual(os.stat(f"/proc/{proc.pid}/environ").st_uid, 0)
        # ... so another process of its own user cannot read its environment or memory.
        read = subprocess.run(reader + [f"/proc/{proc.pid}/environ"], capture_output=True)
        self.assertNotEqual(read.returncode, 0)
        self.assertEqual(read.stdout, b"")
        self.assertIsNone(proc.poll())

    def test_old_kept_files_are_pruned_at_start(self):
        box = self.sandbox()
        out_dir = os.path.join(box.pelt, "tmp", "shell_rs_out")
        old = os.path.join(out_dir, "2000-01-01_00:00:00_1")
        recent = os.path.join(out_dir, "recent")
        box.write(old, "pkill: no process found\n")
        box.write(recent, "kept\n")
        month_ago = time.time() - 30 * 86400
        os.utime(old, (month_ago, month_ago))
        stderr_root = os.path.join(box.pelt, "data", "visor_child_stderr")
        box.write(os.path.join(stderr_root, "20000101", "3", "2000-01-01 00:00:00Z"), "old\n")
        box.write(os.path.join(stderr_root, "29991231", "3", "2999-12-31 00:00:00Z"), "ahead\n")
        box.start_visor("--skip-download", "run-non-validator")
        box.wait_out("successfully restarted child")
        self.assertFalse(os.path.exists(old))
        self.assertTrue(os.path.exists(recent))
        dates = sorted(os.listdir(stderr_root))
        self.assertNotIn("20000101", dates)
        self.assertIn("29991231", dates)


if __name__ == "__main__":
    run(globals())
