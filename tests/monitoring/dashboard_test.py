#!/usr/bin/env python3
"""The shipped dashboard against a real Prometheus: every metric the visor writes has a panel,
and every panel's expression parses and returns data once Prometheus has scraped a metrics file
through node_exporter's textfile collector, both on 127.0.0.1.

usage: dashboard_test.py <source dir>
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SRC = sys.argv[1]
DASHBOARD = os.path.join(SRC, "packaging", "monitoring", "qv-visor.dashboard.json")
RENDERER = os.path.join(SRC, "base", "src", "metrics.cpp")

# A host mid-life: every metric known, the counters moving between scrapes.
FIXTURE = """\
qv_visor_build_info{{version="0.1.0",commit="abc"}} 1
qv_visor_start_time_seconds {now0}
qv_visor_last_iteration_timestamp_seconds {now}
qv_visor_node_up 1
qv_visor_node_restarts_total {n}
qv_visor_node_starts_total{{reason="first"}} 1
qv_visor_node_starts_total{{reason="dead"}} {n}
qv_visor_node_last_exit_code -1
qv_visor_node_last_exit_signal 9
qv_visor_node_start_time_seconds {now0}
qv_visor_active_binary_height 7
qv_visor_remote_binary_height 8
qv_visor_node_height {height}
qv_visor_consensus_time_seconds {now}
qv_visor_consensus_time_age_seconds 2
qv_visor_memory_used_ratio 0.4
qv_visor_critical_messages_total{{outcome="sent"}} {n}
qv_visor_critical_messages_suppressed_total{{reason="rate_limit"}} {n}
qv_visor_last_index_success_timestamp_seconds {now}
qv_visor_last_update_timestamp_seconds {now0}
qv_visor_update_failures_total{{reason="download"}} {n}
qv_visor_index_query_failures_total {n}
qv_visor_download_failures_total {n}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def query(port, expr):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.load(r)
    except urllib.error.HTTPError as e:
        return json.load(e)
    except OSError:
        return None


def main():
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    exprs = [t["expr"] for p in dashboard["panels"] for t in p["targets"]]
    with open(RENDERER) as f:
        names = set(re.findall(r'"(qv_visor_[a-z_]+)"', f.read()))
    failures = [f"no panel shows {n}" for n in sorted(names)
                if not any(re.search(rf"\b{n}\b", e) for e in exprs)]
    failures += [f"the fixture lacks {n}" for n in sorted(names)
                 if not re.search(rf"^{n}[ {{]", FIXTURE, re.M)]

    root = tempfile.mkdtemp(prefix="qv-dashboard-")
    procs = []
    try:
        textfiles = os.path.join(root, "textfiles")
        os.makedirs(textfiles)
        exporter, prom = free_port(), free_port()
        config = os.path.join(root, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global: {scrape_interval: 1s}\nscrape_configs:\n  - job_name: node\n"
                    f"    static_configs: [{{targets: ['127.0.0.1:{exporter}']}}]\n")
        log = open(os.path.join(root, "log"), "wb")
        procs.append(subprocess.Popen(
            [shutil.which("prometheus-node-exporter") or "/usr/bin/prometheus-node-exporter",
             f"--web.listen-address=127.0.0.1:{exporter}", "--collector.disable-defaults",
             "--collector.textfile", f"--collector.textfile.directory={textfiles}"],
            stdout=log, stderr=log))
        procs.append(subprocess.Popen(
            [shutil.which("prometheus") or "/usr/bin/prometheus", f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(root, 'tsdb')}",
             f"--web.listen-address=127.0.0.1:{prom}"], stdout=log, stderr=log))
        start = time.time()
        deadline = time.monotonic() + 60
        n = 0
        pending = list(exprs)
        while pending and time.monotonic() < deadline:
            # The file changes every round, as the visor's does.
            n += 1
            path = os.path.join(textfiles, "qv_visor.prom")
            with open(path + ".tmp", "w") as f:
                f.write(FIXTURE.format(now0=start - 3600, now=time.time(), n=n, height=1000 + n))
            os.rename(path + ".tmp", path)
            still = []
            for e in pending:
                answer = query(prom, e.replace("$instance", ".*"))
                if answer and answer.get("status") == "error":
                    failures.append(f"{e}: {answer.get('error')}")
                elif not (answer and answer["data"]["result"]):
                    still.append(e)
            pending = still
            time.sleep(0.5)
        failures += [f"no data for {e}" for e in pending]
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
        shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print(f)
    print(f"{len(exprs)} expressions, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
