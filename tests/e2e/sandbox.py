#!/usr/bin/env python3
"""The sandbox every end-to-end scenario runs in: its own HOME, its own copy of qv-visor,
visor.json and the test node (as qv-node), and, where needed, a binary server and an HTTPS chat
sink bound to 127.0.0.1.

The build directory comes from the environment variable QV_E2E_BUILD_DIR. A scenario file
imports this module, defines unittest cases, and ends with `run(globals())`, which also answers
`--list` with the scenario names (the build registers one test per name).
"""
import datetime
import glob
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("QV_E2E_BUILD_DIR", "")
VISOR = os.path.join(BUILD, "src", "qv-visor")
NODE = os.path.join(BUILD, "tests", "node", "qv-node")
# The file name of the visor copy: another name keeps a run clear of unrelated processes
# (a build command, say) whose command lines mention qv-visor.
NAME = os.environ.get("QV_E2E_VISOR_NAME", "qv-visor")
HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(os.path.dirname(HERE), "servers")


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.1)


def proc_cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def proc_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def parent_pid(pid):
    """The parent's pid from /proc/<pid>/stat; 0 once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Sandbox:
    def __init__(self, chain="Local", prefix="visor-e2e-"):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.home = os.path.join(self.root, "home")
        self.pelt = os.path.join(self.home, "qv")
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.pelt)
        os.makedirs(self.bin)
        self.visor_path = os.path.join(self.bin, NAME)
        self.node_path = os.path.join(self.bin, "qv-node")
        shutil.copy2(VISOR, self.visor_path)
        shutil.copy2(NODE, self.node_path)
        self.write(os.path.join(self.bin, "visor.json"), json.dumps({"chain": chain}))
        self.procs = []
        self.visor = None
        # Alerts and the address lookup stay on loopback: a refused port answers at once.
        self.env = dict(os.environ, HOME=self.home, QV_VISOR_CHAT_URL="https://127.0.0.1:9",
                        QV_VISOR_IP_ECHO_URL="http://127.0.0.1:9")

    @staticmethod
    def write(path, text, mode=None):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(path, mode)

    def secrets(self, **entries):
        self.write(os.path.join(self.pelt, "api_secrets.json"), json.dumps(entries))

    def node_mode(self, text):
        self.write(self.node_path + ".mode", text)

    def spawn(self, argv, name, **kwargs):
        out = open(os.path.join(self.root, name + ".out"), "wb")
        err = open(os.path.join(self.root, name + ".err"), "wb")
        proc = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                env=kwargs.pop("env", self.env), cwd=self.root, **kwargs)
        out.close()
        err.close()
        self.procs.append(proc)
        return proc

    def read(self, name):
        try:
            with open(os.path.join(self.root, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # Binary server -------------------------------------------------------------------------
    def start_binary_server(self, port=0):
        """Starts (or, given the port of a stopped one, restarts) the binary server."""
        self.srv = os.path.join(self.root, "srv")
        os.makedirs(self.srv, exist_ok=True)
        port_file = os.path.join(self.root, "binary_server.port")
        if os.path.exists(port_file):
            os.remove(port_file)
        self.binary_server = self.spawn(
            [sys.executable, os.path.join(SERVERS, "binary_server.py"), "--root", self.srv,
             "--port-file", port_file, "--port", str(port)], "binary_server")
        port = wait_for(lambda: os.path.exists(port_file) and open(port_file).read(), 10,
                        "the binary server")
        self.binary_port = int(port)
        return f"http://127.0.0.1:{port}"

    def stop_binary_server(self):
        self.binary_server.kill()
        self.binary_server.wait()

    def publish(self, chain, index, content=None, marker=None, marker_text=""):
        build = os.path.join(self.srv, chain, str(index), "qv-node")
        os.makedirs(os.path.dirname(build), exist_ok=True)
        with open(build, "wb") as f:
            f.write(content if content is not None else open(NODE, "rb").read())
        if marker:
            with open(build + "." + marker, "w") as f:
                f.write(marker_text)
        self.write(os.path.join(self.srv, chain, "active"), f"{index}\n")

    def set_active(self, chain, index):
        self.write(os.path.join(self.srv, chain, "active"), f"{index}\n")

    def server_requests(self):
        try:
            return open(os.path.join(self.srv, "requests.log")).read().split()
        except (FileNotFoundError, AttributeError):
            return []

    # HTTPS chat sink -----------------------------------------------------------------------
    def start_chat_sink(self, *extra):
        """A sink with a certificate for 127.0.0.1 from a CA made here; the visor trusts the CA.
        `extra` goes to the sink's command line (--body-bytes N, say)."""
        tls = os.path.join(self.root, "tls")
        os.makedirs(tls)

        def ssl(*args):
            subprocess.run(["openssl", *args], cwd=tls, check=True, capture_output=True)
        ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=visor e2e CA")
        ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "sink.key", "-out", "sink.csr",
            "-subj", "/CN=127.0.0.1")
        self.write(os.path.join(tls, "ext"), "subjectAltName=IP:127.0.0.1\n")
        ssl("x509", "-req", "-in", "sink.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "sink.pem", "-days", "2", "-extfile", "ext")
        port_file = os.path.join(self.root, "chat_sink.port")
        self.sink_record = os.path.join(self.root, "chat_sink.jsonl")
        self.spawn([sys.executable, os.path.join(SERVERS, "chat_sink.py"), "--cert",
                    os.path.join(tls, "sink.pem"), "--key", os.path.join(tls, "sink.key"),
                    "--record", self.sink_record, "--port-file", port_file, *extra],
                   "chat_sink")
        port = wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 10,
                        "the chat sink")
        self.env.update(SSL_CERT_FILE=os.path.join(tls, "ca.pem"),
                        QV_VISOR_CHAT_URL=f"https://127.0.0.1:{port}")

    def chat_posts(self):
        try:
            with open(self.sink_record) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def zombie_children(self, pid):
        zombies = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if fields[0] == "Z" and int(fields[1]) == pid:
                    zombies.append(int(entry))
        return zombies

    # Visor ---------------------------------------------------------------------------------
    def start_visor(self, *args, env=None, name="visor"):
        proc = self.spawn([self.visor_path, *args], name, env=env or self.env)
        if name == "visor":
            self.visor = proc
        return proc

    def out(self):
        return self.read("visor.out")

    def err(self):
        return self.read("visor.err")

    def count(self, text):
        return self.out().count(text)

    def wait_out(self, text, n=1, timeout=30):
        return wait_for(lambda: self.count(text) >= n, timeout,
                        f"{n} x {text!r} in the visor's output")

    def line_with(self, text):
        """The first line of the visor's output that holds `text`."""
        return next(line for line in self.out().splitlines() if text in line)

    def wait_fatal(self, timeout=30):
        wait_for(lambda: self.visor.poll() is not None, timeout, "the visor to stop")
        return self.visor.returncode

    def node_pids(self):
        pids = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                argv = proc_cmdline(entry)
                if argv and argv[0] == self.node_path and proc_state(entry) not in (None, "Z"):
                    pids.append(int(entry))
        return sorted(pids)

    def node_starts(self):
        try:
            with open(self.node_path + ".args.log") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def err_files(self):
        return sorted(glob.glob(os.path.join(self.pelt, "data", "visor_child_stderr", "*", "*", "*")))

    def fd_count(self, pid):
        return len(os.listdir(f"/proc/{pid}/fd"))

    def settled_fd_count(self, pid, window=1.5):
        """The fewest descriptors seen over a short window: a shell command's pipes or an alert's
        socket come and go within it, a leaked descriptor stays."""
        deadline = time.monotonic() + window
        fewest = self.fd_count(pid)
        while time.monotonic() < deadline:
            fewest = min(fewest, self.fd_count(pid))
            time.sleep(0.02)
        return fewest

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        for pid in self.node_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    # Fault matrix ---------------------------------------------------------------------------
    def program_of(self, argv):
        """The program a command line runs: its first word, or the second when the first is an
        interpreter running a script (as the visor counts them)."""
        if not argv:
            return ""
        if (len(argv) > 1 and os.path.basename(argv[0]) in ("sh", "bash", "dash", "python3")
                and not argv[1].startswith("-")):
            return argv[1]
        return argv[0]

    def sandbox_pids(self):
        """Live processes (zombies aside) whose command line names a path in this sandbox,
        other than the ones the scenario started itself (the visor, the servers)."""
        own = {p.pid for p in self.procs}
        pids = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) not in own and int(entry) != os.getpid():
                argv = proc_cmdline(entry)
                if any(self.root in a for a in argv) and proc_state(entry) not in (None, "Z"):
                    pids.append(int(entry))
        return sorted(pids)

    def node_like_pids(self):
        """Live processes whose program is a file named qv-node in this sandbox."""
        return [p for p in self.sandbox_pids()
                if os.path.basename(self.program_of(proc_cmdline(p))) == "qv-node"]

    def script_node(self, body):
        """Makes qv-node a shell script; the test node moves to real/qv-node, where the script
        may exec it ($REAL)."""
        real = os.path.join(self.bin, "real", "qv-node")
        os.makedirs(os.path.dirname(real), exist_ok=True)
        if not os.path.exists(real):
            shutil.copy2(NODE, real)
        self.write(self.node_path, f"#!/bin/sh\nREAL={real}\n"
                   '[ "$1" = --version ] && { echo "qv-node 0.1.0-test"; exit 0; }\n' + body,
                   mode=0o755)
        return real

    def vm_kib(self, pid, key="VmRSS"):
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0


def err_dir_dates():
    """The directory dates a spawn made now may use (20 days ahead, either side of midnight)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return {(now + datetime.timedelta(days=20, seconds=s)).strftime("%Y%m%d") for s in (-120, 0)}




class ScenarioCase(unittest.TestCase):
    def sandbox(self, chain="Local", prefix="visor-e2e-"):
        box = Sandbox(chain, prefix)
        self.addCleanup(box.close)
        return box

    def served_sandbox(self, chain="Local", index=1, **env):
        """Build `index` installed and running from a local binary server; `env` is added to
        the environment of everything the sandbox starts."""
        box = self.sandbox(chain)
        box.env.update(env)
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        box.publish(chain, index)
        box.start_visor("run-non-validator")
        box.wait_out(f"successfully restarted child @@ [active_binary_height: {index}]",
                     timeout=60)
        return box

    def assert_stderr_fatal(self, box, text):
        code = box.wait_fatal(60)
        self.assertEqual(code, -signal.SIGABRT, box.err())
        self.assertIn(text, box.err())


def long_running(test):
    """Marks a scenario that watches the visor for a minute or more: the build starts it first
    and the ThreadSanitizer run leaves it out."""
    test.long_running = True
    return test


def run(namespace):
    """`--list` prints "Class.test_name" per scenario, followed by " long" for a long-running
    one; anything else goes to unittest."""
    if sys.argv[1:] == ["--list"]:
        loader = unittest.TestLoader()
        for obj in list(namespace.values()):
            if (isinstance(obj, type) and issubclass(obj, unittest.TestCase)
                    and obj.__module__ == "__main__"):
                for name in loader.getTestCaseNames(obj):
                    mark = " long" if getattr(getattr(obj, name), "long_running", False) else ""
                    print(f"{obj.__name__}.{name}{mark}")
        return
    unittest.main(module="__main__")
