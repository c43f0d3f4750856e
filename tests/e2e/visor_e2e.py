#!/usr/bin/env python3
"""End-to-end scenarios: the real qv-visor supervising the test node in a sandbox.

usage: visor_e2e.py [--list | unittest arguments, e.g. VisorE2E.test_skip_download]
"""
import glob
import json
import os
import signal
import subprocess

from sandbox import (BUILD, HERE, NAME, ScenarioCase, err_dir_dates, run, sha256, wait_for)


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
        self.assertEqual(len(box.node_pids()), 1)

    def test_updates_follow_newer_builds_only(self):
        box = self.sandbox("Testnet")
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        box.publish("Testnet", 3)
        box.start_visor("run-non-validator")
        box.wait_out("successfully restarted child")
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
        second = box.start_visor("--skip-download", "run-non-validator", name="second")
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

    def download_failure(self, marker=None, content=None):
        box = self.sandbox()
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        before = sha256(box.node_path)
        box.publish("Local", 5, content=content, marker=marker)
        box.start_visor("run-non-validator")
        return box, before

    def test_download_404_keeps_the_binary(self):
        box, before = self.download_failure(marker="404")
        self.assert_stderr_fatal(box, "download of qv-node build 5 failed, the installed binary was kept")
        self.assertEqual(sha256(box.node_path), before)
        self.assertFalse(os.path.exists(box.node_path + ".download"))

    def test_download_of_garbage_keeps_the_binary(self):
        box, before = self.download_failure(content=os.urandom(4096))
        self.assert_stderr_fatal(box, "downloaded qv-node build 5 failed its version check, the "
                                      "installed binary was kept")
        self.assertEqual(sha256(box.node_path), before)

    def test_visor_killed_mid_download_keeps_the_binary(self):
        box, before = self.download_failure(marker="stall")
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
        self.assert_stderr_fatal(box, "could not get remote binary index: sleep_retry retried "
                                      "latest_remote_binary_index for sleep times "
                                      "[1.0, 2.0, 4.0, 8.0, 16.0] last err ")
        self.assertEqual(glob.glob(marker + "*"), [])
        self.assertEqual(box.node_pids(), [])

    def test_demo_tells_the_whole_story(self):
        demo = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "demo")
        run = subprocess.run([demo, "--duration", "32", "--build-dir", BUILD], capture_output=True,
                             text=True, timeout=180, stdin=subprocess.DEVNULL,
                             env=dict(os.environ, QV_DEMO_VISOR_NAME=NAME))
        self.assertEqual(run.returncode, 0, run.stderr)
        out = run.stdout
        self.assertEqual(out.count("downloading new qv-node binary"), 2, out)
        self.assertIn("crashing the node", out)
        self.assertIn("successfully restarted child @@ [active_binary_height: 1]", out)
        self.assertIn("successfully restarted child @@ [active_binary_height: 2]", out)
        self.assertGreaterEqual(out.count("successfully restarted child"), 3, out)
        self.assertEqual(subprocess.run(["pgrep", "-f", os.path.join(BUILD, "demo", "bin")],
                                        capture_output=True).stdout, b"")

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
