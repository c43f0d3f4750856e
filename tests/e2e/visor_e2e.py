#!/usr/bin/env python3
"""End-to-end scenarios: the real qv-visor supervising the test node in a sandbox.

usage: visor_e2e.py [--list | unittest arguments, e.g. VisorE2E.test_skip_download]
"""
import glob
import json
import os
import signal
import subprocess
import time

from sandbox import (BUILD, HERE, NAME, ScenarioCase, err_dir_dates, long_running, proc_cmdline, run,
                     sha256, wait_for)


class VisorE2E(ScenarioCase):
    def test_skip_download(self):
        box = self.sandbox()
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        box.start_visor("--skip-download", "run-validator", "--serve-eth-rpc",
                        "--replica-cmds-style", "recent-actions")
        box.wait_out("successfully restarted child")
        out = box.out()
        self.assertIn(f" WARN >>> {NAME} @@ starting visor\n\n", out)
        expected_args = ["--chain", "Local", "run-validator", "--serve-eth-rpc",
                         "--replica-cmds-style", "recent-actions"]
        named = (f'[active_binary_height: 0] @ [binary_path: "{box.node_path}"] @ '
                 f'[args: {json.dumps(expected_args, separators=(", ", ": "))}]')
        self.assertIn(f" WARN >>> {NAME} @@ restarting child @@ {named}\n\n", out)
        self.assertIn(f" WARN >>> {NAME} @@ successfully restarted child @@ {named}\n\n", out)
        self.assertIn("child status @@ [start_time: Time(", out)
        starts = box.node_starts()
        self.assertEqual(len(starts), 1)
        self.assertEqual(starts[0]["args"], expected_args)
        files = box.err_files()
        self.assertEqual(len(files), 1)
        date_dir, height_dir, _ = files[0].split(os.sep)[-3:]
        self.assertIn(date_dir, err_dir_dates())
        self.assertEqual(height_dir, "0")
        # The next status line names the error-stream file of the running node.
        box.wait_out(f'[err_fln: "{files[0]}"]', timeout=15)
        self.assertEqual(box.server_requests(), [])
        [node] = box.node_pids()
        # The node starts as a hand-started one would: no signal ignored or blocked (the visor
        # itself ignores SIGPIPE), its own process group.
        status = dict(l.split(":\t", 1) for l in open(f"/proc/{node}/status").read().splitlines()
                      if ":\t" in l)
        self.assertEqual(int(status["SigIgn"], 16) & 0x7fffffff, 0)
        self.assertEqual(int(status["SigBlk"], 16) & 0x7fffffff, 0)
        self.assertEqual(os.getpgid(node), node)

    def test_updates_follow_newer_builds_only(self):
        box = self.served_sandbox("Testnet", 3)
        out = box.out()
        # The first iteration downloads before the first start.
        self.assertLess(out.index("downloading new qv-node binary @@ [chain: Testnet] @ "
                                  "[prev_downloaded_index: 0]"), out.index("restarting child"))
        self.assertIn("restarting child @@ [active_binary_height: 3]", out)
        self.assertIn("/Testnet/3/qv-node", box.server_requests())
        self.assertEqual([f.split(os.sep)[-2] for f in box.err_files()], ["3"])
        first_node = box.node_pids()
        self.assertEqual(len(first_node), 1)

        box.publish("Testnet", 4)
        box.wait_out("successfully restarted child", n=2, timeout=40)
        out = box.out()
        self.assertEqual(out.count("downloading new qv-node binary"), 2)
        self.assertIn("[prev_downloaded_index: 3]", out)
        self.assertIn("successfully restarted child @@ [active_binary_height: 4]", out)
        self.assertEqual(sorted(f.split(os.sep)[-2] for f in box.err_files()), ["3", "4"])
        self.assertNotIn(first_node[0], box.node_pids())
        self.assertEqual(len(box.node_pids()), 1)
        # A healthy node replaced by a new build is asked to end, not cut off.
        self.assertIn(f'the node ended @@ [pid: {first_node[0]}] @ [stopped_by: "SIGTERM"] @ '
                      '[exit: "signal: 15 (SIGTERM)"]', out)

        # A lower index is never installed.
        box.set_active("Testnet", 2)
        n_requests = len(box.server_requests())
        wait_for(lambda: len(box.server_requests()) >= n_requests + 2, 20, "two more index queries")
        self.assertEqual(box.count("downloading new qv-node binary"), 2)
        self.assertNotIn("/Testnet/2/qv-node", box.server_requests())
        self.assertIsNone(box.visor.poll())

    def test_node_killed_from_outside_is_restarted(self):
        box = self.sandbox()
        box.start_visor("--skip-download", "run-non-validator")
        box.wait_out("successfully restarted child")
        [pid] = box.node_pids()
        os.kill(pid, signal.SIGKILL)
        # Within one loop period plus the five seconds of the start pass.
        box.wait_out("successfully restarted child", n=2, timeout=15)
        self.assertEqual(len(box.node_starts()), 2)
        self.assertEqual(len(box.node_pids()), 1)
        self.assertNotIn(pid, box.node_pids())
        self.assertIn(f'the node ended @@ [pid: {pid}] @ [stopped_by: "nothing, it had ended"] @ '
                      '[exit: "signal: 9 (SIGKILL)"]', box.out())
        # Chain Local raises no visible critical message.
        self.assertNotIn("Alerting if slack configured", box.out())

    def test_low_memory_restarts_a_healthy_node(self):
        box = self.sandbox("Testnet")
        fake_bin = os.path.join(box.root, "fakebin")
        box.write(os.path.join(fake_bin, "free"),
                  "#!/bin/sh\n"
                  "echo '               total        used        free      shared  buff/cache   available'\n"
                  "echo 'Mem:          64000       63990          1           0           9           1'\n",
                  mode=0o755)
        env = dict(box.env, PATH=fake_bin + os.pathsep + box.env.get("PATH", ""))
        box.start_visor("--skip-download", "run-non-validator", env=env)
        box.wait_out("successfully restarted child")
        box.wait_out("visor child in bad state, restarting", timeout=30)
        out = box.out()
        line = next(l for l in out.splitlines() if "visor child in bad state" in l)
        self.assertIn(f" ERROR >>> {NAME} @@ Alerting if slack configured: ", line)
        self.assertIn("[child_stuck: false] @ [child_low_memory: true] @ [memory_usage: 0.9", line)
        self.assertIn("[child_running: true]", line)
        box.wait_out("successfully restarted child", n=2, timeout=20)

    def test_configuration_error_stops_the_visor(self):
        box = self.sandbox()
        box.node_mode("config_error crash_after=7")
        box.start_visor("--skip-download", "run-non-validator")
        self.assert_stderr_fatal(box, "child has configuration error ")
        self.assertIn("child status @@ [start_time: Time(", box.err())

    def test_second_visor_stops_at_start_up(self):
        box = self.sandbox()
        box.start_visor("--skip-download", "run-non-validator")
        box.wait_out("starting visor")
        wait_for(lambda: "restarting child" in box.out(), 15, "the first visor's start")
        # Another HOME is another install with a lock of its own: the name still tells.
        other_home = os.path.join(box.root, "other-home")
        os.makedirs(other_home)
        second = box.start_visor("--skip-download", "run-non-validator", name="second",
                                 env=dict(box.env, HOME=other_home))
        second.wait(timeout=30)
        self.assertEqual(second.returncode, -signal.SIGABRT)
        err = box.read("second.err")
        self.assertIn("more than one matching proc found for keywords matching_procs={Pid(", err)
        self.assertIn(f" binary_name={NAME}", err)
        self.assertIsNone(box.visor.poll())

    def test_hand_started_node_stops_the_spawn(self):
        box = self.sandbox()
        stray = box.spawn([box.node_path, "--chain", "Local", "run-non-validator"], "stray")
        wait_for(lambda: box.node_pids() == [stray.pid], 10, "the hand-started node")
        box.start_visor("--skip-download", "run-non-validator")
        self.assert_stderr_fatal(box, "matching procs found for keywords {Pid(")
        self.assertIn('} ["qv-node"]', box.err())
        self.assertEqual(box.node_pids(), [stray.pid])

    def download_failure(self, marker=None, content=None, marker_text=""):
        """Build 1 installed and running, then build 5 published broken: the failed download
        keeps the running node, names the index and the reason, and is tried again later."""
        box = self.served_sandbox()
        [pid] = box.node_pids()
        before = sha256(box.node_path)
        box.publish("Local", 5, content=content, marker=marker, marker_text=marker_text)
        box.wait_out("could not download qv-node @@ [chain: Local] @ [index: 5] @ [error: ",
                     timeout=60)
        self.assertEqual(box.node_pids(), [pid])
        self.assertEqual(sha256(box.node_path), before)
        self.assertFalse(os.path.exists(box.node_path + ".download"))
        self.assertIsNone(box.visor.poll())
        self.assertEqual(box.count("restarting child"), 1)
        return box

    @long_running
    def test_failed_downloads_keep_the_running_node(self):
        cases = [
            ("404", dict(marker="404"), "The requested URL returned error: 404"),
            ("garbage", dict(content=os.urandom(4096)), "Exec format error"),
            ("200 with an empty body", dict(marker="empty"), "the download is empty"),
            ("302 without a body", dict(marker="302"), "the download is empty"),
            ("script without an interpreter line", dict(content=b"echo qv-node 9\n"),
             "Exec format error"),
        ]
        for name, kwargs, reason in cases:
            with self.subTest(name):
                box = self.download_failure(**kwargs)
                self.assertIn(reason, box.line_with("could not download qv-node"))
                self.assertIn("[next_try_secs: 60]", box.line_with("could not download qv-node"))
                # The next case runs its own visor of the same name.
                box.close()

    def test_build_whose_version_never_returns_is_refused(self):
        box = self.download_failure(content=b"#!/bin/sh\nsleep 1000 &\nwait\n")
        self.assertIn("--version: timed out after 30 s", box.line_with("could not download qv-node"))
        # The gate ended everything the build started.
        self.assertEqual(subprocess.run(["pgrep", "-f", "sleep 1000"], capture_output=True).stdout,
                         b"")

    def test_redirect_is_followed(self):
        box = self.sandbox()
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        box.publish("Local", 2)
        box.publish("Local", 3, marker="302", marker_text="/Local/2/qv-node")
        box.start_visor("run-non-validator")
        box.wait_out("successfully restarted child @@ [active_binary_height: 3]")
        self.assertEqual(sha256(box.node_path), sha256(os.path.join(box.srv, "Local", "2",
                                                                     "qv-node")))

    def test_visor_killed_mid_download_keeps_the_binary(self):
        box = self.sandbox()
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        before = sha256(box.node_path)
        box.publish("Local", 5, marker="stall")
        box.start_visor("run-non-validator")
        partial = box.node_path + ".download"
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 0, 30,
                 "the partial download")
        box.visor.kill()
        box.visor.wait()
        self.assertEqual(sha256(box.node_path), before)
        self.assertTrue(os.access(box.node_path, os.X_OK))

    def test_unreachable_server_with_shell_metacharacters(self):
        box = self.sandbox()
        marker = os.path.join(box.root, "injected")
        remote = (f"http://127.0.0.1:9/x;touch${{IFS}}{marker}1;"
                  f"$(touch {marker}2)`touch {marker}3`'\"")
        box.secrets(visor_remote=remote)
        box.start_visor("run-non-validator")
        box.wait_out("could not get remote binary index @@ [chain: Local] @ [error: "
                     "\"sleep_retry retried latest_remote_binary_index for sleep times "
                     "[1.0, 2.0, 4.0, 8.0, 16.0] last err ", timeout=60)
        # The installed build keeps being supervised meanwhile.
        box.wait_out("successfully restarted child @@ [active_binary_height: 0]", timeout=30)
        self.assertEqual(glob.glob(marker + "*"), [])
        self.assertIsNone(box.visor.poll())

    def test_server_password_is_never_shown(self):
        box = self.sandbox()
        url = box.start_binary_server()
        password = "s3cr3t-pass"
        box.secrets(visor_remote=url.replace("http://", f"http://deploy:{password}@"))
        box.publish("Local", 1)
        box.start_visor("run-non-validator")
        seen = []

        def started_and_clean():
            for entry in os.listdir("/proc"):
                if entry.isdigit() and any(password in a for a in proc_cmdline(entry)):
                    seen.append(proc_cmdline(entry))
            return "successfully restarted child" in box.out()
        wait_for(started_and_clean, 30, "the node's start")
        box.stop_binary_server()
        box.wait_out("could not get remote binary index", timeout=60)
        self.assertEqual(seen, [])
        self.assertIn("deploy:***@127.0.0.1", box.out())
        self.assertNotIn(password, box.out() + box.err())

    @long_running
    def test_server_outage_keeps_the_node(self):
        box = self.served_sandbox()
        [pid] = box.node_pids()
        box.stop_binary_server()
        outage = time.monotonic()
        box.wait_out("could not get remote binary index", timeout=60)
        # Asked again one attempt at a time after a minute (the growing pauses beyond are the
        # pacing's unit tests), not every five seconds; the node keeps running meanwhile.
        self.assertIn("[next_try_secs: 60]", box.out())
        while time.monotonic() - outage < 75:
            self.assertEqual(box.node_pids(), [pid])
            self.assertIsNone(box.visor.poll())
            time.sleep(1)
        self.assertEqual(box.count("could not get remote binary index"), 1)
        box.start_binary_server(box.binary_port)
        box.publish("Local", 2)
        box.wait_out("successfully restarted child @@ [active_binary_height: 2]", timeout=120)
        self.assertEqual(len(box.node_pids()), 1)

    @long_running
    def test_first_start_against_a_server_that_comes_up_late(self):
        box = self.sandbox()
        url = box.start_binary_server()
        box.stop_binary_server()
        os.remove(box.node_path)
        box.secrets(visor_remote=url)
        box.start_visor("run-non-validator")
        box.wait_out("no qv-node build installed yet, waiting for the binary server", timeout=60)
        self.assertIsNone(box.visor.poll())
        box.start_binary_server(box.binary_port)
        box.publish("Local", 4)
        box.wait_out("successfully restarted child @@ [active_binary_height: 4]", timeout=150)
        self.assertEqual(len(box.node_pids()), 1)

    def test_signals_stop_the_visor_and_its_node(self):
        # SIGHUP reloads instead (reload_e2e.py).
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                box = self.sandbox()
                box.start_visor("--skip-download", "run-non-validator")
                box.wait_out("successfully restarted child")
                [pid] = box.node_pids()
                box.visor.send_signal(sig)
                self.assertEqual(box.visor.wait(timeout=20), 0)
                self.assertIn(f"stopping visor and its node @@ [signal: {sig.name}]", box.out())
                self.assertIn(f'the node ended @@ [pid: {pid}] @ [stopped_by: "SIGTERM"]',
                              box.out())
                wait_for(lambda: box.node_pids() == [], 10, "the node to go")
                box.close()

    def test_node_left_by_a_killed_visor_is_replaced(self):
        box = self.sandbox()
        box.start_visor("--skip-download", "run-non-validator")
        box.wait_out("successfully restarted child")
        [orphan] = box.node_pids()
        box.visor.kill()
        box.visor.wait()
        self.assertEqual(box.node_pids(), [orphan])
        box.start_visor("--skip-download", "run-non-validator", name="visor2")
        wait_for(lambda: "successfully restarted child" in box.read("visor2.out"), 30,
                 "the second visor's node")
        self.assertIn(f"stopping a node left running by an earlier visor @@ [pid: {orphan}]",
                      box.read("visor2.out"))
        [node] = box.node_pids()
        self.assertNotEqual(node, orphan)

    def test_helpers_of_a_killed_node_go_with_it(self):
        box = self.sandbox()
        box.node_mode("fork_helper")
        box.start_visor("--skip-download", "run-non-validator")
        box.wait_out("successfully restarted child")
        helpers = box.node_path + ".helpers"
        wait_for(lambda: os.path.exists(helpers), 10, "the helper")
        [helper] = [int(p) for p in open(helpers).read().split()]
        node = next(p for p in box.node_pids() if p != helper)
        # Only the node dies; its helper, a look-alike, stays until the visor's kill step.
        os.kill(node, signal.SIGKILL)
        box.wait_out("successfully restarted child", n=2, timeout=30)
        self.assertNotIn(helper, box.node_pids())
        self.assertIsNone(box.visor.poll())

    def test_configuration_error_at_once_stops_the_visor(self):
        box = self.sandbox()
        box.node_mode("config_error")
        box.start_visor("--skip-download", "run-non-validator")
        self.assert_stderr_fatal(box, "child has configuration error ")
        self.assertEqual(len(box.node_starts()), 1)

    def test_demo_tells_the_whole_story(self):
        demo = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "demo")
        # The story takes about 30 s; a sanitizer build needs some more.
        run = subprocess.run([demo, "--duration", "45", "--build-dir", BUILD], capture_output=True,
                             text=True, timeout=180, stdin=subprocess.DEVNULL,
                             env=dict(os.environ, QV_DEMO_VISOR_NAME=NAME))
        self.assertEqual(run.returncode, 0, run.stderr)
        out = run.stdout
        self.assertEqual(out.count("downloading new qv-node binary"), 2, out)
        self.assertIn("crashing the node", out)
        self.assertIn("successfully restarted child @@ [active_binary_height: 1]", out)
        self.assertIn("successfully restarted child @@ [active_binary_height: 2]", out)
        self.assertIn("qv-node build verified @@ [chain: Local] @ [index: 2] @ [sha256: ", out)
        self.assertGreaterEqual(out.count("successfully restarted child"), 3, out)
        self.assertEqual(subprocess.run(["pgrep", "-f", os.path.join(BUILD, "demo", "bin")],
                                        capture_output=True).stdout, b"")

    @long_running
    def test_crashing_node_alerts_once_and_leaks_nothing(self):
        box = self.sandbox("Testnet")
        box.start_chat_sink()
        box.secrets(slack_key="xoxb-e2e-token", testnet_slack_channel="C-E2E")
        box.node_mode("crash_after=2")
        box.start_visor("--skip-download", "run-non-validator")
        # A pass whose node is gone after five seconds is followed by a new pass.
        box.wait_out("restarting child", n=2, timeout=30)
        pid = box.visor.pid
        fds_after_first = box.settled_fd_count(pid)
        box.wait_out("restarting child", n=11, timeout=150)
        self.assertEqual(box.settled_fd_count(pid), fds_after_first)
        self.assertEqual(box.zombie_children(pid), [])
        self.assertEqual(box.count("successfully restarted child"), 0)
        # Every pass writes its own error-stream file.
        self.assertGreaterEqual(len(box.err_files()), 10)

        # One alert in 300 seconds: one console line, one post.
        out = box.out()
        self.assertEqual(out.count("Alerting if slack configured: "), 1)
        line = next(l for l in out.splitlines() if "Alerting if slack configured" in l)
        self.assertIn(f" ERROR >>> {NAME} @@ ", line)
        self.assertIn("label=qv-visor chain=Testnet ips=[", line)
        self.assertIn(" @@ failed to spawn child, retrying @@ [active_binary_height: 0] @ "
                      f'[binary_path: "{box.node_path}"] @ [args: ["--chain", "Testnet", '
                      '"run-non-validator", "--replica-cmds-style", "actions"]]', line)
        posts = wait_for(box.chat_posts, 10, "the chat post")
        self.assertEqual(len(posts), 1)
        post = posts[0]
        self.assertEqual((post["method"], post["path"]), ("POST", "/api/chat.postMessage"))
        headers = {k.lower(): v for k, v in post["headers"]}
        self.assertEqual(headers["authorization"], "xoxb-e2e-token")
        self.assertEqual(headers["content-type"], "application/json")
        body = json.loads(post["body"])
        self.assertEqual(body["channel"], "C-E2E")
        self.assertIn("failed to spawn child, retrying", body["blocks"][0]["text"]["text"])
        # The token never reaches the visor's own output.
        self.assertNotIn("xoxb-e2e-token", out + box.err())


if __name__ == "__main__":
    run(globals())
