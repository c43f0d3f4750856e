#!/usr/bin/env python3
"""End-to-end scenarios: the processes the node and the visor's helpers leave behind.

Everything the node starts belongs to the node, also what leaves its process group and its
session (a daemon's double fork with setsid, standard streams on /dev/null): the visor is their
child subreaper, so it sees them as its own and ends them with the node. What the visor did not
start (a run-client started by hand) is never touched. A helper of the visor (curl) dies with
the visor; the node does not.

usage: proctree_e2e.py [--list | unittest arguments, e.g. ProcTreeE2E.test_only_the_nodes_run_client_is_ended]
"""
import os
import shutil
import subprocess
import sys

from sandbox import ScenarioCase, parent_pid, proc_cmdline, proc_state, run, wait_for

# A double fork and setsid; the grandchild puts its standard streams on /dev/null (nothing links
# it to the node's error stream) and runs argv[1:]. The node itself sleeps, or exits after
# argv[0] seconds when that is not 0.
DAEMONISE = (
    "exec python3 -c 'import os, sys, time\n"
    "if os.fork() == 0:\n"
    "    os.setsid()\n"
    "    if os.fork() == 0:\n"
    "        fd = os.open(\"/dev/null\", os.O_RDWR)\n"
    "        for i in (0, 1, 2): os.dup2(fd, i)\n"
    "        os.execv(sys.argv[2], sys.argv[2:])\n"
    "    os._exit(0)\n"
    "os.wait()\n"
    "time.sleep(float(sys.argv[1]) or 600)\n"
    "sys.exit(1)' ")


def alive(pid):
    return proc_state(pid) not in (None, "Z", "X")


def curl_pids():
    """curl runs of the visor (their command lines name no path: the URL comes on stdin)."""
    return [int(e) for e in os.listdir("/proc") if e.isdigit()
            and proc_cmdline(e)[:3] == ["curl", "--config", "-"]]


class ProcTreeE2E(ScenarioCase):
    def sandbox(self, chain="Local"):
        box = super().sandbox(chain)
        # Shown by ctest only when the scenario fails.
        self.addCleanup(lambda: print(f"\n--- visor output (end)\n{box.out()[-4000:]}\n"
                                      f"--- visor standard error (end)\n{box.err()[-2000:]}",
                                      file=sys.stderr))
        return box


    def daemonised_look_alike(self, node_exits_after):
        """The first node daemonises a helper that is a look-alike of the node (the node's own
        script, which sleeps with a child of its own), then dies by itself after
        `node_exits_after` seconds or, when that is 0, is killed from outside. The look-alike
        re-parents to the visor, the kill step ends it and its child, and the next start finds
        no stray: the visor goes on without "matching procs found"."""
        box = self.sandbox()
        pids = box.node_path + ".helper.pids"
        box.script_node(
            'if [ "$1" = helper ]; then sleep 600 & echo "$$ $!" > "$0.helper.pids"; wait; '
            "exit 0; fi\n"
            'if [ -e "$0.daemonised" ]; then exec "$REAL" "$@"; fi\n'
            ': > "$0.daemonised"\n'
            + DAEMONISE + f'{node_exits_after} /bin/sh "$0" helper\n')
        box.start_visor("--skip-download", "run-non-validator")
        box.wait_out("successfully restarted child", timeout=30)
        wait_for(lambda: os.path.exists(pids) and len(open(pids).read().split()) == 2, 10,
                 "the look-alike helper")
        helper, grandchild = [int(p) for p in open(pids).read().split()]
        self.assertEqual(parent_pid(helper), box.visor.pid, "the helper is adopted by the visor")
        self.assertEqual(os.readlink(f"/proc/{helper}/fd/2"), "/dev/null")
        if not node_exits_after:
            [node] = [p for p in box.sandbox_pids()
                      if parent_pid(p) == box.visor.pid and p != helper]
            os.kill(node, 9)
        box.wait_out("successfully restarted child", n=2, timeout=40)
        self.assertIsNone(box.visor.poll(), box.err()[-2000:])
        self.assertNotIn("matching procs found", box.err())
        wait_for(lambda: not alive(helper) and not alive(grandchild), 5,
                 "the helper and its child to be gone")
        # Collected by the visor, by pid: no zombie is left under it.
        wait_for(lambda: box.zombie_children(box.visor.pid) == [], 15, "no zombie under the visor")

    def test_daemonised_look_alike_of_a_killed_node_is_ended(self):
        self.daemonised_look_alike(0)

    def test_daemonised_look_alike_of_a_node_that_dies_is_ended(self):
        self.daemonised_look_alike(8)

    def test_only_the_nodes_run_client_is_ended(self):
        """A run-client that the node daemonised ends with the node; a run-client that was
        started beside the visor (by hand, or by another service) survives the node's
        restart."""
        box = self.sandbox()
        for where in ("node", "outside"):
            os.makedirs(os.path.join(box.root, where))
            shutil.copy2("/bin/sleep", os.path.join(box.root, where, "run-client"))
        outside = box.spawn([os.path.join(box.root, "outside", "run-client"), "600"],
                            "outside_run_client")
        box.script_node('if [ -e "$0.started" ]; then exec "$REAL" "$@"; fi\n'
                        ': > "$0.started"\n'
                        + DAEMONISE + f'0 {box.root}/node/run-client 600\n')
        box.start_visor("--skip-download", "run-non-validator")
        box.wait_out("successfully restarted child", timeout=30)

        def nodes_run_client():
            return [p for p in box.sandbox_pids()
                    if proc_cmdline(p)[:1] == [os.path.join(box.root, "node", "run-client")]]
        [helper] = wait_for(nodes_run_client, 10, "the node's run-client")
        [node] = [p for p in box.sandbox_pids()
                  if parent_pid(p) == box.visor.pid and p != helper]
        os.kill(node, 9)
        box.wait_out("successfully restarted child", n=2, timeout=40)
        self.assertIsNone(box.visor.poll(), box.err()[-2000:])
        wait_for(lambda: not alive(helper), 5, "the node's run-client to be gone")
        self.assertIsNone(outside.poll(), "the run-client started outside the visor survives")
        self.assertTrue(alive(outside.pid))

    def test_curl_dies_with_a_killed_visor_and_the_node_stays(self):
        """The visor is killed (SIGKILL) while curl waits on a stalled download: curl gets its
        parent-death signal and is gone within moments (it does not wait for the server); the
        node, which has none, keeps running."""
        box = self.served_sandbox()
        [node] = box.node_pids()
        box.publish("Local", 2, marker="stall")
        partial = box.node_path + ".download"
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 0, 30,
                 "the partial download")
        curls = curl_pids()
        self.assertTrue(curls)
        box.visor.kill()
        box.visor.wait()
        wait_for(lambda: not any(alive(p) for p in curls), 5, "curl to die with the visor")
        self.assertEqual(box.node_pids(), [node])
        self.assertTrue(alive(node))


if __name__ == "__main__":
    run(globals())
