#!/usr/bin/env python3
"""The fleet view end to end: the real qv-visor writes its metrics file, Debian's
prometheus-node-exporter serves it through a link in its own textfile directory, and a real
prometheus, on 127.0.0.1, scrapes it every second and evaluates the shipped alerting rules
(their waiting times shortened in a copy). The alerts must become active in Prometheus' API when
the node stays down and when the visor is killed outright.

usage: monitoring_e2e.py [--list | unittest arguments]
"""
import datetime
import json
import os
import re
import shutil
import signal
import socket
import time
import urllib.parse
import urllib.request

import yaml

from sandbox import ScenarioCase, run, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
RULES = os.path.join(HERE, "..", "..", "packaging", "monitoring", "qv-visor.rules.yml")
NODE_EXPORTER = shutil.which("prometheus-node-exporter") or "/usr/bin/prometheus-node-exporter"
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
# The heartbeat moves at least every ~10 s even while start passes fail (a 5 s wait for the node,
# then 5 s before the next pass); a dead visor must show within tens of seconds.
TEST_HEARTBEAT_SECS = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_rules(path):
    """The shipped rules with every waiting time at 1 s and a shorter heartbeat threshold."""
    with open(RULES) as f:
        doc = yaml.safe_load(f)
    rules = {r["alert"]: r for g in doc["groups"] for r in g["rules"]}
    for rule in rules.values():
        if "for" in rule:
            rule["for"] = "1s"
    down = rules["QvVisorDown"]
    shortened = re.sub(r"> 60\b", f"> {TEST_HEARTBEAT_SECS}", down["expr"])
    assert shortened != down["expr"], down["expr"]
    down["expr"] = shortened
    with open(path, "w") as f:
        yaml.safe_dump(doc, f)


class Prometheus:
    def __init__(self, box, target, rules):
        self.port = free_port()
        config = os.path.join(box.root, "prometheus.yml")
        with open(config, "w") as f:
            yaml.safe_dump({
                "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
                "rule_files": [rules],
                "scrape_configs": [{"job_name": "node",
                                    "static_configs": [{"targets": [target]}]}],
            }, f)
        box.spawn([PROMETHEUS, f"--config.file={config}",
                   f"--storage.tsdb.path={os.path.join(box.root, 'tsdb')}",
                   f"--web.listen-address=127.0.0.1:{self.port}"], "prometheus")

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                body = json.load(r)
        except OSError:
            return None
        return body["data"] if body.get("status") == "success" else None

    def query(self, expr):
        data = self.api("query", query=expr)
        return data["result"] if data else []

    def last_evaluation(self):
        """Unix time of the rule group's last evaluation, 0 before the first."""
        groups = (self.api("rules") or {}).get("groups", [])
        if not groups:
            return 0
        stamp = re.sub(r"\.\d+", "", groups[0]["lastEvaluation"]).replace("Z", "+00:00")
        return datetime.datetime.fromisoformat(stamp).timestamp()

    def firing(self):
        data = self.api("alerts")
        return {a["labels"]["alertname"] for a in (data or {}).get("alerts", [])
                if a["state"] == "firing"}

    def wait_firing(self, alert, timeout):
        return wait_for(lambda: alert in self.firing(), timeout, f"{alert} firing")


class MonitoringE2E(ScenarioCase):
    def test_alerts_fire_for_a_down_node_and_a_killed_visor(self):
        box = self.sandbox()
        url = box.start_binary_server()
        box.secrets(visor_remote=url)
        box.publish("Local", 3)
        # The visor's own directory, and the exporter's default one holding only a link to the
        # file, as the package sets it up: the host's other textfile metrics stay.
        metrics_dir = os.path.join(box.root, "metrics")
        textfiles = os.path.join(box.root, "node-exporter")
        os.makedirs(metrics_dir)
        os.makedirs(textfiles)
        metrics_file = os.path.join(metrics_dir, "qv_visor.prom")
        os.symlink(metrics_file, os.path.join(textfiles, "qv_visor.prom"))
        box.write(os.path.join(textfiles, "other.prom"), "host_other_metric 7\n")
        exporter = free_port()
        box.spawn([NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{exporter}",
                   "--collector.disable-defaults", "--collector.textfile",
                   f"--collector.textfile.directory={textfiles}"], "node_exporter")
        rules = os.path.join(box.root, "rules.yml")
        test_rules(rules)
        prom = Prometheus(box, f"127.0.0.1:{exporter}", rules)
        box.start_visor("run-non-validator", env=dict(box.env, QV_VISOR_METRICS_FILE=metrics_file))

        wait_for(lambda: prom.query("qv_visor_node_up == 1"), 60, "the node up in Prometheus")
        self.assertTrue(prom.query("host_other_metric == 7"), "the host's other textfile metric")
        wait_for(lambda: prom.query("qv_visor_node_height > 0"), 30, "the node's height")
        # A few evaluations of the rules over a healthy host: nothing fires.
        healthy_since = time.time()
        wait_for(lambda: prom.last_evaluation() > healthy_since + 3, 30,
                 "three seconds of rule evaluations")
        self.assertEqual(prom.firing(), set())

        # The node dies and every new one dies within a second: the node stays down.
        box.node_mode("crash_after=1")
        [node] = box.node_pids()
        os.kill(node, signal.SIGKILL)
        prom.wait_firing("QvNodeDown", 60)
        self.assertNotIn("QvVisorDown", prom.firing())
        # Why it restarted and how the last one ended are there for the on-call engineer.
        wait_for(lambda: prom.query('qv_visor_node_starts_total{reason="dead"} >= 1'), 30,
                 "a start because the node died")
        self.assertTrue(prom.query('qv_visor_node_starts_total{reason="first"} == 1'))
        self.assertTrue(prom.query("qv_visor_node_last_exit_code or qv_visor_node_last_exit_signal"))

        # The visor is killed outright: its file stays, its heartbeat does not move.
        box.visor.send_signal(signal.SIGKILL)
        box.visor.wait()
        killed = time.monotonic()
        prom.wait_firing("QvVisorDown", TEST_HEARTBEAT_SECS + 40)
        self.assertGreaterEqual(time.monotonic() - killed, TEST_HEARTBEAT_SECS - 11)
        self.assertTrue(os.path.exists(metrics_file))


if __name__ == "__main__":
    run(globals())
