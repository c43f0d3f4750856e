#!/usr/bin/env python3
"""Checks the Debian package built by build_deb.sh: its contents and control data, the
program's hardening, the service unit (systemd-analyze verify, and its exposure score), and
lintian.

usage: check_package.py --deb-dir DIR --version X.Y.Z
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def sh(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


class PackageCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qv-package-")
        cls.deb = os.path.join(ARGS.deb_dir, f"qv-visor_{ARGS.version}_amd64.deb")
        assert os.path.exists(cls.deb), os.listdir(ARGS.deb_dir)
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        cls.control = os.path.join(cls.tmp, "control")
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)
        cls.unit = os.path.join(cls.root, "lib", "systemd", "system", "qv-visor.service")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_contents(self):
        listing = sh("dpkg-deb", "-c", self.deb).stdout
        entries = {}
        for line in listing.splitlines():
            fields = line.split()
            entries[fields[-1].lstrip(".")] = (fields[0], fields[1])
        cases = {
            "/var/lib/qv-visor/bin/qv-visor": "-rwxr-xr-x",
            "/lib/systemd/system/qv-visor.service": "-rw-r--r--",
            "/usr/share/qv-visor/visor.json": "-rw-r--r--",
            "/usr/share/doc/qv-visor/copyright": "-rw-r--r--",
            "/usr/share/doc/qv-visor/changelog.gz": "-rw-r--r--",
            "/usr/share/qv-visor/qv-visor.rules.yml": "-rw-r--r--",
            "/usr/share/qv-visor/qv-visor.dashboard.json": "-rw-r--r--",
        }
        for path, mode in cases.items():
            self.assertIn(path, entries, listing)
            self.assertEqual(entries[path], (mode, "root/root"), path)
        # visor.json and the node are the operator's, never the package's: an upgrade or a
        # removal must not replace or delete them.
        self.assertNotIn("/var/lib/qv-visor/bin/visor.json", entries)
        self.assertNotIn("/var/lib/qv-visor/bin/qv-node", entries)
        # The postinst copies the sample from where no path-exclude rule drops it.
        self.assertFalse([p for p in entries if p.startswith("/usr/share/doc/") and
                          p.endswith("visor.json")], listing)
        out = sh(os.path.join(self.root, "var/lib/qv-visor/bin/qv-visor"), "--version")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith("zentrovault-visor "), out.stdout)

    def test_control(self):
        fields = sh("dpkg-deb", "-f", self.deb, "Package", "Version", "Architecture",
                    "Depends").stdout
        self.assertIn("Package: qv-visor\n", fields)
        self.assertIn(f"Version: {ARGS.version}\n", fields)
        self.assertIn("Architecture: amd64\n", fields)
        depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
        # From dpkg-shlibdeps: the C library and OpenSSL; the rest are programs the visor runs.
        for dep in ("libc6 (>=", "libssl3 (>=", "adduser", "curl", "procps"):
            self.assertIn(dep, depends)
        for name in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.control, name)
            self.assertTrue(os.access(path, os.X_OK), name)
            self.assertEqual(sh("sh", "-n", path).returncode, 0, name)
        with open(os.path.join(self.control, "postinst")) as f:
            postinst = f.read()
        self.assertIn("adduser --system --group --home \"$home\"", postinst)
        self.assertIn("cp /usr/share/qv-visor/visor.json", postinst)

    def test_program_is_hardened(self):
        # What hardening-check looks for: a read-only relocation segment bound at once, the
        # stack protector's and the checked functions' symbols.
        program = os.path.join(self.root, "var/lib/qv-visor/bin/qv-visor")
        headers = sh("readelf", "-W", "--program-headers", "--dynamic", program).stdout
        self.assertIn("GNU_RELRO", headers)
        self.assertRegex(headers, r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b")
        self.assertRegex(headers, r"\(FLAGS_1\)\s+Flags:.*\bPIE\b")
        symbols = sh("readelf", "-W", "--dyn-syms", program).stdout
        self.assertIn("__stack_chk_fail", symbols)
        self.assertRegex(symbols, r"\b__\w+_chk\b")

    def test_unit_verifies(self):
        # Verified inside the unpacked package, so that its program is found, beside copies of
        # the host's own units (the targets it is ordered against).
        units = os.path.join(self.root, "lib", "systemd", "system")
        # ExecReload's program comes from procps, a dependency.
        os.makedirs(os.path.join(self.root, "bin"), exist_ok=True)
        shutil.copy2("/bin/kill", os.path.join(self.root, "bin", "kill"))
        for name in os.listdir("/lib/systemd/system"):
            src = os.path.join("/lib/systemd/system", name)
            if os.path.isfile(src) and not os.path.exists(os.path.join(units, name)):
                shutil.copyfile(src, os.path.join(units, name))
        out = sh("systemd-analyze", "verify", f"--root={self.root}",
                 "/lib/systemd/system/qv-visor.service")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        # A directive it cannot parse is only a warning to systemd; here it is a failure.
        self.assertEqual([l for l in out.stderr.splitlines() if "qv-visor" in l], [], out.stderr)

    def test_unit_exposure(self):
        out = sh("systemd-analyze", "security", "--offline=yes", "--no-pager", self.unit)
        print(out.stdout, file=sys.stderr)
        m = re.search(r"Overall exposure level for qv-visor\.service: ([0-9.]+) (\S+)", out.stdout)
        self.assertIsNotNone(m, out.stdout + out.stderr)
        self.assertLessEqual(float(m.group(1)), 2.0, out.stdout)
        with open(self.unit) as f:
            unit = f.read()
        for line in ("Type=notify", "User=qv-visor", "Restart=always", "ProtectSystem=strict",
                     "ReadWritePaths=/var/lib/qv-visor"):
            self.assertIn(line + "\n", unit)
        self.assertRegex(unit, r"\nWatchdogSec=\S+\n")
        # The visor stops the node in order (SIGTERM, its grace period, SIGKILL); systemd kills
        # what is left only after a stop timeout longer than that grace period.
        self.assertIn("KillMode=mixed\n", unit)
        timeout = re.search(r"\nTimeoutStopSec=([0-9]+)\n", unit)
        self.assertIsNotNone(timeout)
        self.assertGreater(int(timeout.group(1)), 30)

    def test_lintian_reports_no_error(self):
        out = sh("lintian", "--fail-on", "error", self.deb)
        print(out.stdout, out.stderr, file=sys.stderr)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertNotRegex(out.stdout, r"(?m)^E: ")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb-dir", required=True)
    parser.add_argument("--version", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
