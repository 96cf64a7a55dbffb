#!/usr/bin/python3
"""--metrics read by the real node_exporter's textfile collector while a
--watch station runs three virtual units, one of which fails and one of which
waits (not ready) until the test says so: at each step the exporter serves the
figures exactly as the station's file says them, and those are the counts the
station's lines give.

usage: metrics_exporter_test.py VIRTUAL_USB FLASHER_LIBUSB NODE_EXPORTER [TEST...]
"""

import hashlib
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

VIRTUAL_USB, FLASHER, NODE_EXPORTER = sys.argv[1], sys.argv[2], sys.argv[3]
# Only against a hang: every wait below is for an event.
GUARD_SECONDS = 300
# B2 stops taking data in its second page: transfer 40 moves nothing.
B2_FAULT = "fault=40:zero"


def samples(text):
    """The flasher_ samples of an exposition: {(name, labels): value}."""
    found = {}
    for line in text.splitlines():
        if not line.startswith("flasher_"):
            continue
        series, value = line.rsplit(" ", 1)
        name, _, labels = series.partition("{")
        pairs = frozenset(labels.rstrip("}").split(",")) if labels else frozenset()
        found[(name, pairs)] = float(value)
    return found


def value(found, name, *labels):
    return found.get((name, frozenset(labels)))


class Exporter:
    """node_exporter with the textfile collector alone, on 127.0.0.1 and a
    port that was free a moment ago; started again on another should that one
    have been taken meanwhile."""

    def __init__(self, folder, log):
        deadline = time.monotonic() + GUARD_SECONDS
        while True:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            self.process = subprocess.Popen(
                [NODE_EXPORTER, "--web.listen-address=127.0.0.1:%d" % self.port,
                 "--collector.disable-defaults", "--collector.textfile",
                 "--collector.textfile.directory=" + folder],
                stdout=log, stderr=log)
            while self.process.poll() is None and time.monotonic() < deadline:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=5):
                        return
                except OSError:
                    time.sleep(0.05)
            if time.monotonic() >= deadline:
                self.stop()
                raise AssertionError("node_exporter never answered")

    def scrape(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.port, timeout=30) as answer:
            return answer.read().decode()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


class MetricsExporter(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the station as nobody, for whom a unit with open=denied waits")
        self.folder = tempfile.TemporaryDirectory()
        os.chmod(self.folder.name, 0o755)
        self.image = os.path.join(self.folder.name, "image.bin")
        with open(self.image, "wb") as image:
            image.write(os.urandom(11 + 3 * 2048 + 16))
        os.chmod(self.image, 0o644)
        self.flasher = shutil.copy(FLASHER, self.folder.name)
        os.chmod(self.flasher, 0o755)
        # The station's folder, which it writes into as nobody, and the
        # collector's, which links to the file as docs/monitoring.md says.
        self.runtime = os.path.join(self.folder.name, "run")
        os.mkdir(self.runtime)
        nobody = pwd.getpwnam("nobody")
        os.chown(self.runtime, nobody.pw_uid, nobody.pw_gid)
        self.metrics = os.path.join(self.runtime, "flasher.prom")
        textfiles = os.path.join(self.folder.name, "textfiles")
        os.mkdir(textfiles)
        os.symlink(self.metrics, os.path.join(textfiles, "flasher-station.prom"))
        self.log = open(os.path.join(self.folder.name, "exporter.log"), "w")
        self.exporter = Exporter(textfiles, self.log)

    def tearDown(self):
        self.exporter.stop()
        self.log.close()
        self.folder.cleanup()

    def served(self):
        """What the exporter serves now, and what the file says: equal, and read without a fault."""
        exposition = self.exporter.scrape()
        # Ours answered, not another program that took the port as ours gave up.
        self.assertIsNone(self.exporter.process.poll(), "node_exporter has ended")
        with open(self.metrics) as file:
            said = samples(file.read())
        self.assertIn("node_textfile_scrape_error 0", exposition.splitlines(), exposition)
        self.assertEqual(samples(exposition), said)
        return said

    def expect_counts(self, found, done, failed, running, waiting):
        got = {r: value(found, "flasher_units_total", 'result="%s"' % r) for r in ("done", "failed", "interrupted")}
        self.assertEqual(got, {"done": done, "failed": failed, "interrupted": 0})
        self.assertEqual(value(found, "flasher_units_running"), running)
        self.assertEqual(value(found, "flasher_units_waiting"), waiting)
        self.assertEqual(value(found, "flasher_unit_duration_seconds_count"), done + failed)
        self.assertEqual(value(found, "flasher_unit_duration_seconds_bucket", 'le="+Inf"'), done + failed)

    def test_the_exporter_serves_the_stations_figures_as_units_end(self):
        command = [VIRTUAL_USB, "--user", "nobody",
                   "--unit", "serial=A1", "--unit", "serial=B2," + B2_FAULT,
                   "--unit", "serial=C3,open=denied,ready=USR1",
                   "--", self.flasher, "--watch", "--count", "2", "--metrics", self.metrics, self.image]
        station = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        guard = threading.Timer(GUARD_SECONDS, station.kill)
        guard.start()
        lines, asked = [], []
        # A1 done, B2 failed and C3 waiting (named by its location alone while
        # its serial cannot be read): the station is idle until C3 is ready, so
        # the figures stay as they are while the exporter is asked.
        middle = [re.compile(r"^\S+ A1: done$"), re.compile(r"^\S+ B2: failed: error during flashing$"),
                  re.compile(r"^\S+( C3)?: waiting: no permission$")]
        try:
            for line in station.stderr:
                lines.append(line.rstrip("\n"))
                if not asked and all(any(m.match(seen) for seen in lines) for m in middle):
                    found = self.served()
                    self.expect_counts(found, done=1, failed=1, running=0, waiting=1)
                    self.assertEqual(value(found, "flasher_image_info", 'image="%s"' % self.image,
                                           'sha256="%s"' % self.sha256()), 1)
                    asked.append("middle")
                    os.kill(station.pid, signal.SIGUSR1)
            status = station.wait()
        finally:
            guard.cancel()
            if station.poll() is None:
                station.kill()
        self.assertEqual(asked, ["middle"], "\n".join(lines))
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertEqual(lines[-1], "2 done, 1 failed, 0 interrupted")
        # The station's last file: C3 done too, nothing running, nobody waiting.
        self.expect_counts(self.served(), done=2, failed=1, running=0, waiting=0)
        self.assertEqual(sorted(os.listdir(self.runtime)), ["flasher.prom"])
        self.assertEqual(os.stat(self.metrics).st_mode & 0o777, 0o644)

    def sha256(self):
        with open(self.image, "rb") as image:
            return hashlib.sha256(image.read()).hexdigest()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
