#!/usr/bin/env python3
"""The package on a real systemd host: a Debian 12 root booted with systemd as PID 1
(systemd-nspawn --boot, private network), the .deb installed with apt, a binary server on the
container's loopback, and the service driven with systemctl and read with journalctl.

  host_suite.py --prepare-root      builds (or reuses) the cached root
  host_suite.py Scenario.test_x     one scenario in a fresh copy of that root
  host_suite.py --list              the scenario names

Settings come from the environment (the build sets them): QV_HOST_CACHE (where the root is
kept), QV_HOST_DEB_DIR (the packages), QV_HOST_NODE (the test node), QV_DEBIAN_MIRROR.
QV_TEST_SKIP_SYSTEMD_HOST=1 skips every scenario; without it a machine that cannot boot a
container fails them, loudly.
"""
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from sandbox import wait_for  # noqa: E402  (the one poll-with-a-deadline of the tests)
SERVERS = os.path.join(os.path.dirname(HERE), "servers")
CACHE = os.environ.get("QV_HOST_CACHE", "")
DEB_DIR = os.environ.get("QV_HOST_DEB_DIR", "")
NODE = os.environ.get("QV_HOST_NODE", "")
MIRROR = os.environ.get("QV_DEBIAN_MIRROR", "http://deb.debian.org/debian")
SKIP = os.environ.get("QV_TEST_SKIP_SYSTEMD_HOST") == "1"

# What every root holds besides the package's own dependencies and the test node's libraries:
# an init, the bus systemctl talks over, the binary server's interpreter, and "ip" for an
# address that "hostname -I" can list.
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus", "python3", "iproute2"]
# Minimal images drop the documentation at install time; so does every root here.
PATH_EXCLUDE = "path-exclude=/usr/share/doc/*\npath-include=/usr/share/doc/*/copyright\n"
# An address the container's own interface carries, so that "hostname -I" has one to list.
HOST_ADDRESS = "10.199.0.2"
SERVER_PORT = 8000
UNIT = "qv-visor.service"
HOME = "/var/lib/qv-visor"
BIN = HOME + "/bin"


def debs():
    found = sorted(f for f in os.listdir(DEB_DIR) if f.endswith(".deb"))
    current = [f for f in found if "+" not in f]
    newer = [f for f in found if "+" in f]
    assert len(current) == 1 and len(newer) == 1, f"packages in {DEB_DIR}: {found}"
    return os.path.join(DEB_DIR, current[0]), os.path.join(DEB_DIR, newer[0])


def package_list():
    """The root's packages: the base, the first choice of each of the package's dependencies,
    and the packages that hold the test node's shared libraries."""
    wanted = set(BASE_PACKAGES)
    depends = subprocess.run(["dpkg-deb", "-f", debs()[0], "Depends"], check=True,
                             capture_output=True, text=True).stdout
    for dep in depends.split(","):
        wanted.add(re.split(r"[\s(|]", dep.strip(), maxsplit=1)[0])
    ldd = subprocess.run(["ldd", NODE], check=True, capture_output=True, text=True).stdout
    for path in re.findall(r"=> (/\S+)", ldd):
        owner = subprocess.run(["dpkg", "-S", os.path.realpath(path)], capture_output=True,
                               text=True)
        if owner.returncode != 0:
            owner = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
        if owner.returncode == 0:
            wanted.add(owner.stdout.split(":")[0])
    return sorted(wanted)


def prepare_root():
    """The cached root, rebuilt when its package list (or the mirror) changes."""
    root = os.path.join(CACHE, "root")
    packages = package_list()
    key = hashlib.sha256(json.dumps([MIRROR, packages]).encode()).hexdigest()
    stamp = os.path.join(CACHE, "root.key")
    if os.path.isdir(root) and os.path.exists(stamp) and open(stamp).read() == key:
        print(f"host root: cached ({' '.join(packages)})")
        return root
    os.makedirs(CACHE, exist_ok=True)
    fresh = os.path.join(CACHE, "root.new")
    shutil.rmtree(fresh, ignore_errors=True)
    started = time.monotonic()
    made = subprocess.run(["debootstrap", "--variant=minbase", "--include=" + ",".join(packages),
                           "bookworm", fresh, MIRROR], capture_output=True, text=True)
    if made.returncode != 0:
        print(made.stdout[-4000:], made.stderr[-4000:], file=sys.stderr)
        raise SystemExit("host root: debootstrap failed")
    with open(os.path.join(fresh, "etc/dpkg/dpkg.cfg.d/excludes"), "w") as f:
        f.write(PATH_EXCLUDE)
    shutil.rmtree(root, ignore_errors=True)
    os.rename(fresh, root)
    with open(stamp, "w") as f:
        f.write(key)
    print(f"host root: built in {time.monotonic() - started:.0f} s ({' '.join(packages)})")
    return root


def real_host_limits():
    # The container's systemd inherits our limits, and a unit's LimitNOFILE= cannot exceed
    # them. A real host's PID 1 has 524288; where this process may not raise its own (no
    # CAP_SYS_RESOURCE), the scenarios expect what the container's PID 1 has instead.
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (524288, 524288))
    except (ValueError, OSError):
        pass


class Container:
    """One booted copy of the cached root."""

    def __init__(self, name):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"qv-host-{name}-", dir=CACHE)
        self.root = os.path.join(self.dir, "root")
        subprocess.run(["cp", "-a", "--reflink=auto", os.path.join(CACHE, "root"), self.root],
                       check=True)
        test_dir = os.path.join(self.root, "opt/qv-test")
        os.makedirs(test_dir)
        shutil.copy2(os.path.join(SERVERS, "binary_server.py"), test_dir)
        shutil.copy2(NODE, os.path.join(test_dir, "qv-node"))
        for deb in debs():
            shutil.copy2(deb, test_dir)
        self.nspawn = None
        self.pid1 = None

    def boot(self, settle=True):
        """Boots the copy; with `settle`, waits for the boot to end and gives the container an
        address."""
        log = open(os.path.join(self.dir, "console.log"), "ab")
        # The machine's own PID 1 need not be systemd: no scope of our own, no registration.
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--boot", "--keep-unit", "--register=no", "--private-network",
             "--quiet", "-D", self.root, "-M", self.name[:64]],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=real_host_limits)
        log.close()

        def pid1():
            if self.nspawn.poll() is not None:
                raise AssertionError(
                    f"THIS MACHINE CANNOT BOOT A SYSTEMD CONTAINER: systemd-nspawn ended with "
                    f"exit status {self.nspawn.returncode}. The package is tested on a real "
                    f"host only this way; set QV_TEST_SKIP_SYSTEMD_HOST=1 to skip it on "
                    f"purpose.\n{self.console()[-3000:]}")
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        with open(f"/proc/{entry}/stat") as f:
                            fields = f.read().rsplit(")", 1)[1].split()
                        with open(f"/proc/{entry}/comm") as f:
                            comm = f.read().strip()
                    except OSError:
                        continue
                    if int(fields[1]) == self.nspawn.pid and comm == "systemd":
                        return int(entry)
            return None
        started = time.monotonic()
        self.pid1 = wait_for(pid1, 60, "the container's systemd")
        if not settle:
            return
        wait_for(lambda: self.run("systemctl", "is-system-running", check=False).stdout.strip()
                 in ("running", "degraded"), 60, "the container's boot to end")
        self.boot_secs = time.monotonic() - started
        # An address on a link of the container's own, for "hostname -I".
        self.run("ip", "link", "add", "qv0", "type", "veth", "peer", "name", "qv1")
        self.run("ip", "addr", "add", HOST_ADDRESS + "/24", "dev", "qv0")
        self.run("ip", "link", "set", "qv0", "up")
        self.run("ip", "link", "set", "qv1", "up")

    def console(self):
        try:
            with open(os.path.join(self.dir, "console.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def run(self, *cmd, check=True, timeout=120, input=None):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "SYSTEMD_PAGER": "",
               "SYSTEMD_COLORS": "0", "DEBIAN_FRONTEND": "noninteractive", "TERM": "dumb"}
        out = subprocess.run(["nsenter", "-t", str(self.pid1), "-a", "--", *cmd], env=env,
                             capture_output=True, text=True, timeout=timeout, input=input)
        if check and out.returncode != 0:
            raise AssertionError(f"{' '.join(cmd)}: exit status {out.returncode}\n"
                                 f"{out.stdout[-3000:]}{out.stderr[-3000:]}")
        return out

    def sh(self, script, check=True):
        return self.run("sh", "-c", script, check=check)

    def write(self, path, text, mode=0o644):
        self.run("install", "-D", "-m", oct(mode)[2:], "/dev/stdin", path, input=text)

    def wait_down(self, timeout=60):
        """The container's end after a reboot or power-off from inside."""
        self.nspawn.wait(timeout=timeout)
        self.pid1 = None

    def shutdown(self):
        if self.nspawn is not None and self.nspawn.poll() is None:
            # SIGRTMIN+4 asks the container's systemd for an orderly power-off.
            self.run("systemctl", "poweroff", "--no-block", check=False, timeout=30)
            try:
                self.nspawn.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.nspawn.pid, signal.SIGKILL)
                self.nspawn.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    # The service --------------------------------------------------------------------------
    def show(self, *props, unit=UNIT):
        # Empty while the container's manager is not up yet (after a reboot).
        out = self.run("systemctl", "show", unit, "-p", ",".join(props), check=False).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def main_pid(self):
        return int(self.show("MainPID").get("MainPID", "0") or 0)

    def pids(self, name):
        out = self.run("pgrep", "-x", name, check=False).stdout
        return sorted(int(p) for p in out.split())

    def journal(self, *args):
        return self.run("journalctl", "--no-pager", "-u", UNIT, "-o", "cat", *args).stdout

    def start_binary_server(self):
        self.run("systemd-run", "--unit=qv-binary-server", "--", "python3",
                 "/opt/qv-test/binary_server.py", "--root", "/srv/qv", "--port",
                 str(SERVER_PORT), "--port-file", "/run/qv-binary-server.port")
        wait_for(lambda: self.run("test", "-s", "/run/qv-binary-server.port",
                                  check=False).returncode == 0, 20, "the binary server")

    def publish(self, index, extra=b""):
        """The test node as build `index`; `extra` bytes after it make a build of other bytes
        that still runs."""
        self.run("mkdir", "-p", f"/srv/qv/Testnet/{index}")
        self.sh(f"cat /opt/qv-test/qv-node > /srv/qv/Testnet/{index}/qv-node")
        if extra:
            self.run("sh", "-c", f"cat >> /srv/qv/Testnet/{index}/qv-node", input=extra.decode())
        self.write("/srv/qv/Testnet/active", f"{index}\n")

    def install(self, deb):
        return self.run("apt-get", "install", "-y", "-q",
                        f"/opt/qv-test/{os.path.basename(deb)}", timeout=300)


class HostCase(unittest.TestCase):
    """Each scenario: a fresh copy of the root, booted, with the package installed and
    configured for chain Testnet against the binary server on loopback, build 1 published."""

    start_server = True

    def setUp(self):
        if SKIP:
            self.skipTest("QV_TEST_SKIP_SYSTEMD_HOST=1")
        self.host = Container(self.id().rsplit(".", 1)[1].replace("_", "-"))
        self.addCleanup(self.host.shutdown)
        self.host.boot()
        print(f"boot: {self.host.boot_secs:.1f} s", file=sys.stderr)
        self.deb, self.newer_deb = debs()
        self.host.install(self.deb)
        if self.start_server:
            self.host.start_binary_server()
            self.host.publish(1)
        self.host.write(f"{HOME}/qv/api_secrets.json",
                        json.dumps({"visor_remote": f"http://127.0.0.1:{SERVER_PORT}"}), 0o640)
        self.host.run("chown", "root:qv-visor", f"{HOME}/qv/api_secrets.json")
        # Alerts stay on loopback: a refused port answers at once.
        self.host.write("/etc/systemd/system/qv-visor.service.d/test.conf",
                        "[Service]\nEnvironment=QV_VISOR_CHAT_URL=https://127.0.0.1:9 "
                        "QV_VISOR_IP_ECHO_URL=http://127.0.0.1:9\n")
        self.host.run("systemctl", "daemon-reload")

    def start_ready(self):
        """Starts the service; returns the node's PID once READY=1 and STATUS= show it."""
        self.host.run("systemctl", "start", UNIT, timeout=180)
        state = self.host.show("ActiveState", "StatusText")
        self.assertEqual(state["ActiveState"], "active", self.host.journal())

        def node_in_status():
            m = re.match(r"node pid (\d+), ", self.host.show("StatusText")["StatusText"])
            return m and int(m.group(1))
        node = wait_for(node_in_status, 30, "STATUS= to show the node")
        self.assertEqual(self.host.pids("qv-node"), [node])
        return node

    def unit_pids(self):
        """Every process of the container in the unit's control group, whatever the
        hierarchy (this machine's may be cgroup v1 or v2)."""
        out = self.host.sh(f"grep -l '/system.slice/{UNIT}' /proc/[0-9]*/cgroup 2>/dev/null; "
                           "true").stdout
        return sorted(int(p.split("/")[2]) for p in out.split()
                      if p.split("/")[2] not in ("self", "thread-self"))


class Service(HostCase):
    def test_ready_status_limits_and_file_modes(self):
        # Installed whole although /usr/share/doc is excluded, with visor.json in place.
        status = self.host.run("dpkg-query", "-W", "-f=${Status}", "qv-visor").stdout
        self.assertEqual(status, "install ok installed")
        # The sample as shipped (chain Testnet) is what the visor runs with.
        self.assertIn('{"chain": "Testnet"}', self.host.run("cat", f"{BIN}/visor.json").stdout)
        node = self.start_ready()
        self.assertIn("active_binary_height 1,", self.host.show("StatusText")["StatusText"])
        # A node gets the descriptors a blockchain node needs, not the default 1024.
        def open_files(pid):
            limits = self.host.run("cat", f"/proc/{pid}/limits").stdout
            return [int(n) for n in re.search(r"Max open files\s+(\d+)\s+(\d+)", limits).groups()]
        expected = min(65536, open_files(1)[1])
        self.assertGreater(expected, 1024, "the container's PID 1 may not open enough files")
        self.assertEqual(open_files(node), [expected, expected])
        self.assertEqual(self.host.show("OOMPolicy")["OOMPolicy"], "continue")

        # The service user may replace its own builds, never the visor or the directory.
        as_user = ["runuser", "-u", "qv-visor", "--", "sh", "-c"]
        for attempt in (f"cp {BIN}/qv-node {BIN}/qv-visor",
                        f"cp {BIN}/qv-node {BIN}/x && mv -f {BIN}/x {BIN}/qv-visor",
                        f"rm -f {BIN}/qv-visor", f"mv {BIN} {HOME}/bin.old",
                        f"rm -f {BIN}/visor.json"):
            out = self.host.run(*as_user, attempt, check=False)
            self.assertNotEqual(out.returncode, 0, attempt)
        self.host.run("rm", "-f", f"{BIN}/x")
        self.host.run(*as_user, f"cp {BIN}/qv-node {BIN}/y && mv -f {BIN}/y {BIN}/qv-node.try "
                      f"&& rm {BIN}/qv-node.try")
        owner = self.host.run("stat", "-c", "%U:%G %a", f"{BIN}/qv-visor", BIN, HOME).stdout
        self.assertEqual(owner.split("\n")[:3],
                         ["root:root 755", "root:qv-visor 1775", "root:qv-visor 1775"])

    def test_node_sigkill_gives_one_new_node_and_alerts_with_address(self):
        node = self.start_ready()
        self.host.run("kill", "-KILL", str(node))
        new = wait_for(lambda: [p for p in self.host.pids("qv-node") if p != node], 60,
                       "a new node")
        self.assertEqual(len(new), 1)
        wait_for(lambda: "successfully restarted child" in self.host.journal(), 30,
                 "the restart to complete")
        self.assertEqual(self.host.pids("qv-node"), new)
        # The critical message names the host's address: "hostname -I" works in the unit.
        alert = wait_for(lambda: [l for l in self.host.journal("-p", "3..3").splitlines()
                                  if "Alerting if slack configured" in l], 30, "the alert")
        self.assertIn(f"ips=[{HOST_ADDRESS} ", alert[0])
        # Warnings and errors at their priorities: filtering by priority finds them.
        warnings = self.host.journal("-p", "4..4")
        self.assertIn("starting visor", warnings)
        self.assertIn("restarting child", warnings)
        self.assertNotIn("starting visor", self.host.journal("-p", "6..6"))

    def test_new_build_installed_and_previous_kept(self):
        node = self.start_ready()
        self.host.publish(2, extra=b"build two")
        wait_for(lambda: "active_binary_height 2," in self.host.show("StatusText")["StatusText"],
                 120, "build 2 to run")
        new = self.host.pids("qv-node")
        self.assertEqual(len(new), 1)
        self.assertNotEqual(new[0], node)
        sums = self.host.run("sha256sum", f"{BIN}/qv-node", f"{BIN}/qv-node.prev",
                             "/srv/qv/Testnet/1/qv-node", "/srv/qv/Testnet/2/qv-node").stdout
        digest = [line.split()[0] for line in sums.splitlines()]
        self.assertEqual(digest[0], digest[3])
        self.assertEqual(digest[1], digest[2])

    def test_stop_leaves_nothing(self):
        node = self.start_ready()
        self.assertIn(node, self.unit_pids())
        self.assertIn(self.host.main_pid(), self.unit_pids())
        self.host.run("systemctl", "stop", UNIT, timeout=120)
        self.assertEqual(self.host.show("ActiveState")["ActiveState"], "inactive")
        self.assertEqual(self.unit_pids(), [])
        self.assertEqual(self.host.pids("qv-node"), [])
        self.assertEqual(self.host.pids("qv-visor"), [])

    def test_watchdog_restarts_a_stopped_visor(self):
        self.host.write("/etc/systemd/system/qv-visor.service.d/watchdog.conf",
                        "[Service]\nWatchdogSec=8s\n")
        self.host.run("systemctl", "daemon-reload")
        self.start_ready()
        visor = self.host.main_pid()
        self.host.run("kill", "-STOP", str(visor))
        wait_for(lambda: self.host.main_pid() not in (0, visor)
                 and self.host.show("ActiveState")["ActiveState"] == "active", 120,
                 "the watchdog's restart")
        self.assertIn("Watchdog timeout", self.host.run("journalctl", "--no-pager",
                                                         "-u", UNIT).stdout)
        wait_for(lambda: len(self.host.pids("qv-node")) == 1, 30, "one node again")

    def test_fatal_stop_is_final(self):
        self.start_ready()
        # The next node reports a configuration error: a fatal stop of the visor.
        self.host.write(f"{BIN}/qv-node.mode", "config_error\n")
        self.host.run("pkill", "-KILL", "-x", "qv-node")
        wait_for(lambda: self.host.show("ActiveState")["ActiveState"] == "failed", 90,
                 "the fatal stop")
        restarts = self.host.show("NRestarts")["NRestarts"]
        # Longer than RestartSec: a restart would have come by now.
        time.sleep(15)
        state = self.host.show("ActiveState", "NRestarts", "Result")
        self.assertEqual(state["ActiveState"], "failed")
        self.assertEqual(state["NRestarts"], restarts)
        self.assertEqual(self.unit_pids(), [])
        crit = self.host.journal("-p", "2..2")
        self.assertIn("child has configuration error", crit)
        self.assertIn("fatal stop", crit)

    def test_remove_then_purge(self):
        self.assertIn(self.start_ready(), self.unit_pids())
        self.host.run("apt-get", "remove", "-y", "-q", "qv-visor", timeout=300)
        self.assertEqual(self.host.pids("qv-node"), [])
        self.assertEqual(self.host.pids("qv-visor"), [])
        self.assertEqual(self.unit_pids(), [])
        kept = [f"{BIN}/visor.json", f"{BIN}/qv-node", f"{HOME}/qv/api_secrets.json"]
        self.host.run("test", "-e", kept[0], "-a", "-e", kept[1], "-a", "-e", kept[2])
        self.host.run("getent", "passwd", "qv-visor")
        self.host.run("test", "!", "-e", "/var/lib/prometheus/node-exporter/qv_visor.prom")
        self.assertIn("masked", self.host.run("systemctl", "is-enabled", UNIT,
                                              check=False).stdout)
        self.host.run("apt-get", "purge", "-y", "-q", "qv-visor", timeout=300)
        self.host.run("test", "-e", kept[0], "-a", "-e", kept[1], "-a", "-e", kept[2])
        self.host.run("test", "!", "-e",
                      f"/etc/systemd/system/multi-user.target.wants/{UNIT}")
        self.host.run("test", "!", "-L", f"/etc/systemd/system/{UNIT}")
        self.assertNotEqual(self.host.run("dpkg-query", "-W", "qv-visor",
                                          check=False).returncode, 0)


class Boot(HostCase):
    def test_reboot_with_server_down(self):
        self.start_ready()
        self.host.run("systemctl", "stop", "qv-binary-server", check=False)
        self.host.run("systemctl", "reboot", "--no-block")
        self.host.wait_down()
        started = time.monotonic()
        self.host.boot(settle=False)
        wait_for(lambda: self.host.main_pid(), 60, "the service to start")
        # Both on the one monotonic clock the container shares with this machine.
        service_started = int(self.host.show("ExecMainStartTimestampMonotonic")
                              ["ExecMainStartTimestampMonotonic"]) / 1e6
        wait_for(lambda: len(self.host.pids("qv-node")) == 1, 20, "the node after the reboot")
        self.assertLessEqual(time.monotonic() - service_started, 15)
        wait_for(lambda: self.host.run("systemctl", "is-system-running",
                                       check=False).stdout.strip() in ("running", "degraded"),
                 60, "the boot to end")
        print(f"reboot to a running node: {time.monotonic() - started:.1f} s", file=sys.stderr)


class FirstStart(HostCase):
    start_server = False

    def test_ready_at_once_without_a_build_or_a_server(self):
        # Nothing installed and nothing to fetch: the start returns, the status says why.
        started = time.monotonic()
        self.host.run("systemctl", "start", UNIT, timeout=60)
        self.assertLess(time.monotonic() - started, 30)
        state = self.host.show("ActiveState", "StatusText")
        self.assertEqual(state["ActiveState"], "active")
        self.assertEqual(state["StatusText"],
                         "waiting for the binary server: no qv-node build installed")
        self.assertEqual(self.host.pids("qv-node"), [])
        # The server comes up: the build is fetched and the node runs.
        self.host.start_binary_server()
        self.host.publish(1)
        wait_for(lambda: self.host.show("StatusText")["StatusText"].startswith("node pid "), 120,
                 "the node once the server answers")


class Upgrade(HostCase):
    def test_upgrade_keeps_the_node(self):
        node = self.start_ready()
        self.host.install(self.newer_deb)
        journal = self.host.run("journalctl", "--no-pager", "-u", UNIT, "-o", "cat").stdout
        # The prerm never stops the service on upgrade; the postinst reloads it.
        self.assertNotIn("Stopping", journal)
        self.assertIn("Reloading", journal)
        time.sleep(12)
        self.assertEqual(self.host.pids("qv-node"), [node], self.host.journal())
        self.assertEqual(self.host.show("ActiveState")["ActiveState"], "active")

    def test_reloads_keep_the_node_and_the_watchdog(self):
        # A watchdog much shorter than the reloads take together: a reload that stopped the
        # pings, or a second visor process, would show as a watchdog restart.
        self.host.write("/etc/systemd/system/qv-visor.service.d/watchdog.conf",
                        "[Service]\nWatchdogSec=8s\n")
        self.host.run("systemctl", "daemon-reload")
        node = self.start_ready()
        visor = self.host.main_pid()
        for _ in range(5):
            # systemctl reload returns once the visor has sent READY=1 again.
            self.host.run("systemctl", "reload", UNIT, timeout=60)
            time.sleep(2)
        state = self.host.show("ActiveState", "NRestarts", "MainPID")
        self.assertEqual(state["ActiveState"], "active")
        self.assertEqual(state["NRestarts"], "0")
        self.assertEqual(int(state["MainPID"]), visor)
        self.assertEqual(self.host.pids("qv-node"), [node])
        journal = self.host.run("journalctl", "--no-pager", "-u", UNIT, "-o", "cat").stdout
        self.assertNotIn("Watchdog timeout", journal)
        self.assertEqual(journal.count("reloaded visor"), 5, journal)


def main():
    args = sys.argv[1:]
    if args == ["--list"]:
        loader = unittest.TestLoader()
        for cls in (Service, Boot, FirstStart, Upgrade):
            for name in loader.getTestCaseNames(cls):
                print(f"{cls.__name__}.{name}")
        return
    for name in ("CACHE", "DEB_DIR", "NODE"):
        if not globals()[name]:
            raise SystemExit(f"QV_HOST_{name if name != 'DEB_DIR' else 'DEB_DIR'} is not set")
    if args == ["--prepare-root"]:
        if SKIP:
            print("host root: skipped (QV_TEST_SKIP_SYSTEMD_HOST=1)")
            return
        prepare_root()
        return
    unittest.main(argv=[sys.argv[0], "-v", *args])


if __name__ == "__main__":
    main()
