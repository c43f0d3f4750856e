#!/usr/bin/env python3
"""End-to-end scenarios of checked updates: checksums and signatures the binary server
publishes beside a build, the previous build kept as qv-node.prev, and download progress.

usage: release_check_e2e.py [--list | unittest arguments]
"""
import hashlib
import os
import subprocess

from sandbox import NODE, ScenarioCase, long_running, run, sha256, wait_for


class ReleaseCheckE2E(ScenarioCase):
    def running(self, env_extra=None, chain="Local"):
        """A visor running build 1 (published without checksum) against a local server."""
        box = self.sandbox(chain)
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        box.env.update(env_extra or {})
        box.publish(chain, 1)
        return box

    def build_dir(self, box, index, chain="Local"):
        return os.path.join(box.srv, chain, str(index))

    def publish_checksum(self, box, index, digest=None, chain="Local"):
        path = os.path.join(self.build_dir(box, index, chain), "qv-node")
        digest = digest or sha256(path)
        with open(path + ".sha256", "w") as f:
            f.write(f"{digest}  qv-node\n")

    def keypair(self, box, name):
        key = os.path.join(box.root, name + ".key")
        pub = os.path.join(box.root, name + ".pub")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True,
                       capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", pub], check=True,
                       capture_output=True)
        return key, pub

    def sign(self, box, index, key, truncate=False, chain="Local"):
        path = os.path.join(self.build_dir(box, index, chain), "qv-node")
        subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", path,
                        "-out", path + ".sig"], check=True, capture_output=True)
        if truncate:
            with open(path + ".sig", "rb") as f:
                sig = f.read()
            with open(path + ".sig", "wb") as f:
                f.write(sig[:40])

    def different_build(self):
        # The test node with a few bytes appended still runs, and has another digest.
        return open(NODE, "rb").read() + b"\0build-2"

    def test_matching_checksum_installs_and_keeps_the_previous_build(self):
        box = self.running()
        box.start_visor("run-non-validator")
        box.wait_out("successfully restarted child @@ [active_binary_height: 1]")
        build1 = open(box.node_path, "rb").read()
        box.publish("Local", 2, content=self.different_build())
        self.publish_checksum(box, 2)
        box.wait_out("successfully restarted child @@ [active_binary_height: 2]", timeout=40)
        digest = hashlib.sha256(self.different_build()).hexdigest()
        self.assertIn(f"qv-node build verified @@ [chain: Local] @ [index: 2] @ [sha256: {digest}]",
                      box.out())
        self.assertEqual(sha256(box.node_path), digest)
        with open(box.node_path + ".prev", "rb") as f:
            self.assertEqual(f.read(), build1)

    @long_running
    def test_mismatching_checksum_keeps_the_node_until_the_server_fixes_it(self):
        box = self.running(chain="Testnet")
        box.start_chat_sink()
        url = f"http://127.0.0.1:{box.binary_port}"
        box.secrets(visor_remote=url, slack_key="xoxb-e2e", testnet_slack_channel="C1")
        box.start_visor("run-non-validator")
        box.wait_out("successfully restarted child @@ [active_binary_height: 1]")
        [pid] = box.node_pids()
        before = sha256(box.node_path)
        box.publish("Testnet", 2, content=self.different_build())
        wrong = "0" * 64
        self.publish_checksum(box, 2, digest=wrong, chain="Testnet")
        actual = hashlib.sha256(self.different_build()).hexdigest()
        box.wait_out("could not download qv-node", timeout=40)
        line = next(l for l in box.out().splitlines() if "could not download qv-node" in l)
        self.assertIn("[index: 2]", line)
        self.assertIn(f"published sha256 {wrong}, downloaded file sha256 {actual}", line)
        self.assertEqual(sha256(box.node_path), before)
        self.assertEqual(box.node_pids(), [pid])
        posts = wait_for(box.chat_posts, 15, "the chat post")
        self.assertEqual(len(posts), 1)
        self.assertIn("checksum mismatch", posts[0]["body"])
        # Fixed on the server: installed at the next try, a minute later.
        self.publish_checksum(box, 2, chain="Testnet")
        box.wait_out("successfully restarted child @@ [active_binary_height: 2]", timeout=120)
        self.assertEqual(sha256(box.node_path), actual)

    def test_missing_checksum_with_and_without_the_requirement(self):
        for required in ("0", "1"):
            with self.subTest(required=required):
                box = self.running({"QV_VISOR_REQUIRE_CHECKSUM": required})
                box.start_visor("run-non-validator")
                if required == "0":
                    box.wait_out("successfully restarted child @@ [active_binary_height: 1]")
                    self.assertNotIn("qv-node build verified", box.out())
                else:
                    box.wait_out("no checksum published, and QV_VISOR_REQUIRE_CHECKSUM=1 "
                                 "requires one", timeout=40)
                    self.assertNotIn("[active_binary_height: 1]", box.out())
                box.close()

    def test_refusals_mean_nothing_published(self):
        """Object stores answer 403 or 410 for a file they do not hold where others answer 404:
        each means the server publishes no checksum, so the build is installed as without one,
        or refused as missing when a checksum is required."""
        cases = [(403, "0"), (404, "0"), (410, "0"), (403, "1")]
        for code, required in cases:
            with self.subTest(code=code, required=required):
                box = self.running({"QV_VISOR_REQUIRE_CHECKSUM": required})
                path = os.path.join(self.build_dir(box, 1), "qv-node")
                open(f"{path}.sha256.{code}", "w").close()
                box.start_visor("run-non-validator")
                if required == "0":
                    box.wait_out("successfully restarted child @@ [active_binary_height: 1]",
                                 timeout=40)
                    self.assertNotIn("could not download qv-node", box.out())
                else:
                    box.wait_out("could not download qv-node", timeout=40)
                    self.assertIn("no checksum published, and QV_VISOR_REQUIRE_CHECKSUM=1 "
                                  "requires one", box.line_with("could not download qv-node"))
                self.assertIn("/Local/1/qv-node.sha256", box.server_requests())
                box.close()

    def test_checksum_answer_that_is_not_a_checksum(self):
        """A 200 answer in place of the checksum that is not one (a proxy's page) is no "not
        published": that try fails, the reason names the answer, and the installed build stays."""
        page = "<html><body>" + "Please sign in. " * 200 + "</body></html>\n"
        for name, body in [("short page", "<html>sign in</html>\n"), ("long page", page)]:
            with self.subTest(name):
                box = self.running()
                path = os.path.join(self.build_dir(box, 1), "qv-node")
                with open(path + ".sha256", "w") as f:
                    f.write(body)
                before = sha256(box.node_path)
                box.start_visor("run-non-validator")
                box.wait_out("could not download qv-node", timeout=40)
                line = box.line_with("could not download qv-node")
                self.assertIn("[index: 1]", line)
                self.assertIn("published checksum", line)
                self.assertIn("<html>", line)
                self.assertEqual(box.count("could not download qv-node"), 1)
                self.assertNotIn("[active_binary_height: 1]", box.out())
                self.assertEqual(sha256(box.node_path), before)
                box.close()

    def test_signatures(self):
        cases = [
            ("valid", "release", False, None),
            ("another key", "other", False, "does not verify with the release key"),
            ("truncated", "release", True, "published signature is 40 bytes"),
        ]
        for name, signer, truncate, error in cases:
            with self.subTest(name):
                box = self.running()
                key, pub = self.keypair(box, "release")
                other, _ = self.keypair(box, "other")
                box.env["QV_VISOR_RELEASE_KEY"] = pub
                self.sign(box, 1, key if signer == "release" else other, truncate)
                before = sha256(box.node_path)
                box.start_visor("run-non-validator")
                if error is None:
                    box.wait_out("successfully restarted child @@ [active_binary_height: 1]")
                    self.assertIn("[signature: verified]", box.out())
                else:
                    box.wait_out("could not download qv-node", timeout=40)
                    self.assertIn(error, box.out())
                    self.assertEqual(sha256(box.node_path), before)
                box.close()

    def test_slow_download_shows_progress(self):
        box = self.running()
        # About 15 s at 4 kB/s: above curl's low-speed abort, long enough for a progress line.
        script = b"#!/bin/sh\nexit 0\n#" + b"x" * 60000 + b"\n"
        box.publish("Local", 1, content=script, marker="trickle")
        box.start_visor("run-non-validator")
        box.wait_out("qv-node download in progress @@ [index: 1] @ [received_bytes: ",
                     timeout=40)
        line = next(l for l in box.out().splitlines() if "download in progress" in l)
        self.assertIn(f"[total_bytes: {len(script)}]", line)
        self.assertIn("[rate: ", line)
        box.wait_out("qv-node download ended @@ [index: 1] @ [received_bytes: "
                     f"{len(script)}] @ [secs: ", timeout=60)


if __name__ == "__main__":
    run(globals())
