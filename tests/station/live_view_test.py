#!/usr/bin/python3
"""The stations' live view, through the real flasher-libusb on virtual units:
run inside a pseudo-terminal, the screen a terminal emulator (pyte) makes of
what it printed; and the same runs on a pipe, which print the plain lines.

usage: live_view_test.py VIRTUAL_USB FLASHER_LIBUSB [TEST...]
"""

import fcntl
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import pyte
import shutil

VIRTUAL_USB, FLASHER = sys.argv[1], sys.argv[2]
PAGES = 100
# Bulk OUT transfers of a run: three before the pages, then a request and 32 chunks a page.
BEFORE_PAGES, PER_PAGE = 3, 33
# C3 is detached once it has taken this many pages whole, however fast the machine.
C3_PAGES = 20


def set_size(fd, columns, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


def in_terminal(command, columns, rows, term="xterm", resize_at=None, resize_to=None, screen_rows=None,
                each_screen=None):
    """Runs command with a pseudo-terminal as its terminal; returns its status,
    everything it wrote and the final screen's lines, trailing blanks taken off.
    Once the output holds resize_at, the terminal becomes resize_to (columns, rows).
    screen_rows: the emulator's screen is that tall, whatever the terminal says,
    so that nothing scrolls off; each_screen is called with its lines and the
    process after each read."""
    master, slave = os.openpty()
    set_size(slave, columns, rows)

    def own_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, preexec_fn=own_terminal,
                               env=dict(os.environ, TERM=term))
    os.close(slave)
    screen = pyte.Screen(columns, screen_rows or rows)
    stream = pyte.ByteStream(screen)
    raw = b""
    while True:
        try:
            got = os.read(master, 65536)
        except OSError:  # EIO: every end of the terminal is closed
            break
        if not got:
            break
        raw += got
        stream.feed(got)
        if each_screen:
            each_screen([line.rstrip() for line in screen.display], process)
        if resize_at is not None and resize_at in raw:
            # The kernel notifies the terminal's processes with SIGWINCH.
            set_size(master, *resize_to)
            screen.resize(resize_to[1], resize_to[0])
            resize_at = None
    os.close(master)
    status = process.wait(timeout=480)
    lines = [line.rstrip() for line in screen.display]
    while lines and not lines[-1]:
        lines.pop()
    return status, raw, lines


def on_pipe(command):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, TERM="xterm"), timeout=480)
    return result.returncode, result.stdout, result.stderr


class Tmux:
    """A tmux server of our own with one pane that runs command, read with
    capture-pane. Every wait is for what the pane shows, bounded only against a hang."""

    def __init__(self, folder, command, columns, rows):
        self.socket = os.path.join(folder, "tmux")
        self.pid_file = os.path.join(folder, "pid")
        self.status_file = os.path.join(folder, "status")
        config = os.path.join(folder, "tmux.conf")
        with open(config, "w") as text:
            text.write("set -g remain-on-exit on\n")
        # A shell in the pane reports the command's pid, and its status once it has
        # ended: tmux may be late to reap a pane's process on a busy machine.
        script = '"$@" & echo $! >"$0/pid"; wait $!; echo $? >"$0/status.new"; mv "$0/status.new" "$0/status"'
        self.tmux("-f", config, "new-session", "-d", "-x", str(columns), "-y", str(rows),
                  "sh", "-c", script, folder, *command)

    def command_pid(self):
        self.wait_for(lambda: os.path.exists(self.pid_file) and open(self.pid_file).read().endswith("\n"),
                      "the command's pid")
        return int(open(self.pid_file).read())

    def status(self):
        """The command's exit status once it has ended, else None."""
        if not os.path.exists(self.status_file):
            return None
        return int(open(self.status_file).read())

    def tmux(self, *words):
        return subprocess.run(["tmux", "-S", self.socket, *words], check=True, stdout=subprocess.PIPE,
                              timeout=60).stdout.decode()

    def screen(self, history=False):
        """The pane's lines; with history, those scrolled off the top above them."""
        return self.tmux("capture-pane", "-p", *(["-S", "-"] if history else [])).splitlines()

    def wait_for(self, holds, what, while_running=True):
        """Until holds(); with while_running, a command that has ended fails at once.
        The bound only ends a hang, well inside the test's own."""
        give_up = time.monotonic() + 400
        while time.monotonic() < give_up:
            if holds():
                return
            if while_running and self.status() is not None:
                if holds():
                    return
                break
            time.sleep(0.01)
        raise AssertionError("never: %s; the pane: %r" % (what, self.screen()))

    def pane(self, name):
        return self.tmux("display-message", "-p", "#{%s}" % name).strip()

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], stderr=subprocess.DEVNULL, timeout=60)


def drawn_unit_lines(raw, pages):
    """The unit lines the view drew: each one follows an erase of its line."""
    return [part.split(b"\r\n")[0] for part in raw.split(b"\x1b[2K")[1:] if b"/%d" % pages in part.split(b"\r\n")[0]]


class LiveView(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.image = os.path.join(self.folder.name, "image.bin")
        with open(self.image, "wb") as image:
            image.write(os.urandom(11 + PAGES * 2048 + 16))

    def tearDown(self):
        self.folder.cleanup()

    def each(self, *words):
        detach = "detach=bulk:%d" % (BEFORE_PAGES + PER_PAGE * C3_PAGES)
        return [VIRTUAL_USB, "--unit", "serial=A1", "--unit", "serial=C3," + detach, "--",
                FLASHER, "--each", *words]

    def test_each_shows_results_and_the_lines_that_stay_never_the_page_lines(self):
        status, raw, screen = in_terminal(self.each(self.image), 80, 20)
        self.assertEqual(status, 1, raw)
        self.assertEqual(len(screen), 3, screen)
        self.assertRegex(screen[0], r"^\[\S+ C3\] error during flashing$")
        self.assertRegex(screen[1], r"^\S+ A1: done$")
        self.assertRegex(screen[2], r"^\S+ C3: failed: error during flashing$")
        self.assertNotIn(b"page:", raw)
        # The view drew each unit with its bar, as far as the run got.
        drawn = drawn_unit_lines(raw, PAGES)
        self.assertTrue(all(len(line) < 80 for line in drawn))
        for serial, last_state in ((b"A1", rb"(flashing|done)"), (b"C3", rb"failed: error during flashing")):
            lines = [line for line in drawn if line.split(b" ")[1] == serial]
            states = [re.match(rb"^\S+ \S+  \[([#-]+)\] (\d+)/100  (.*)$", line) for line in lines]
            self.assertTrue(states and all(states), lines)
            # The bar fills as the pages go, and the line ends as the run did.
            sent = [int(state.group(2)) for state in states]
            self.assertEqual(sent, sorted(sent))
            if serial == b"C3":
                self.assertEqual(sent[-1], C3_PAGES)
            for state, pages in zip(states, sent):
                self.assertEqual(state.group(1).count(b"#"), len(state.group(1)) * pages // 100, state.group(0))
            self.assertRegex(states[-1].group(3), last_state)

    def test_watch_follows_a_resize_and_never_wraps(self):
        # pyte does not re-wrap what is on its screen as a terminal narrowed does
        # (the tmux test below does): here the window widens.
        command = [VIRTUAL_USB, "--unit", "serial=A1,attach=1", "--unit", "serial=B2,attach=2", "--",
                   FLASHER, "--watch", "--count", "2", self.image]
        status, raw, screen = in_terminal(command, 40, 12, resize_at=b"flashing", resize_to=(70, 12))
        self.assertEqual(status, 0, raw)
        # A unit line that wrapped would leave its first part behind on the screen.
        self.assertEqual(len(screen), 4, screen)
        self.assertEqual(screen[0], "waiting for units; Ctrl-C stops")
        # On a busy machine B2, attached later, may still be done first.
        results = sorted(screen[1:3], key=lambda line: line.split()[1])
        self.assertRegex(results[0], r"^\S+ A1: done$")
        self.assertRegex(results[1], r"^\S+ B2: done$")
        self.assertEqual(screen[3], "2 done, 0 failed, 0 interrupted")
        self.assertNotIn(b"page:", raw)
        drawn = drawn_unit_lines(raw, PAGES)
        self.assertTrue(any(len(line) < 40 and b"/100" in line for line in drawn), drawn)
        self.assertTrue(any(len(line) >= 40 for line in drawn), drawn)
        self.assertTrue(all(len(line) < 70 for line in drawn), drawn)

    def test_watch_in_tmux_leaves_nothing_of_a_drawing_wider_than_a_narrowed_window(self):
        # B2 comes only when the test says so, after the window has become narrower
        # than the lines drawn before: the view then redraws over a re-wrapped screen.
        command = [VIRTUAL_USB, "--unit", "serial=A1", "--unit", "serial=B2,attach=USR1", "--",
                   FLASHER, "--watch", "--count", "2", self.image]
        tmux = Tmux(self.folder.name, command, 100, 30)
        try:
            wide = re.compile(r"^\S+ A1  \[#{40}\] 100/100  done$")
            tmux.wait_for(lambda: any(wide.match(line) for line in tmux.screen()), "A1 drawn whole at 100 columns")
            tmux.tmux("resize-window", "-x", "40")
            tmux.wait_for(lambda: tmux.pane("pane_width") == "40", "the window at 40 columns")
            os.kill(tmux.command_pid(), signal.SIGUSR1)
            tmux.wait_for(lambda: tmux.status() is not None, "the station's end", while_running=False)
            self.assertEqual(tmux.status(), 0)
            # A re-wrap may have pushed lines off the top: they count as the screen's.
            screen = [line.rstrip() for line in tmux.screen(history=True)]
        finally:
            tmux.close()
        screen = [line for line in screen if line and not line.startswith("Pane is dead")]
        self.assertEqual(len(screen), 4, screen)
        self.assertEqual(screen[0], "waiting for units; Ctrl-C stops")
        self.assertRegex(screen[1], r"^\S+ A1: done$")
        self.assertRegex(screen[2], r"^\S+ B2: done$")
        self.assertEqual(screen[3], "2 done, 0 failed, 0 interrupted")

    def test_erase_shows_its_states(self):
        command = [VIRTUAL_USB, "--unit", "serial=A1", "--", FLASHER, "--each", "erase"]
        status, raw, screen = in_terminal(command, 80, 10)
        self.assertEqual(status, 0, raw)
        self.assertEqual(len(screen), 1, screen)
        self.assertRegex(screen[0], r"^\S+ A1: done$")
        self.assertRegex(raw, rb"\x1b\[2K\S+ A1  erased\r\n")
        self.assertNotIn(b"[", re.sub(rb"\x1b\[\d*[AJK]", b"", raw))

    def test_a_unit_is_erasing_until_its_first_page(self):
        command = [VIRTUAL_USB, "--unit", "serial=A1", "--", FLASHER, "--each", self.image]
        status, raw, screen = in_terminal(command, 80, 10)
        self.assertEqual(status, 0, raw)
        states = [re.match(rb"^\S+ A1  \[[#-]+\] (\d+)/100  (.*)$", line) for line in drawn_unit_lines(raw, PAGES)]
        self.assertTrue(states and all(states), raw)
        drawn = [(int(state.group(1)), state.group(2)) for state in states]
        # Through the pause after the erase request the line says so; flashing starts with the pages.
        self.assertIn((0, b"erasing"), drawn)
        self.assertEqual([pages for pages, state in drawn if state == b"erasing"], [0] * drawn.count((0, b"erasing")))
        self.assertTrue(all(pages > 0 for pages, state in drawn if state == b"flashing"), drawn)
        self.assertLess(drawn.index((0, b"erasing")), [state for _, state in drawn].index(b"flashing"))

    def test_more_units_than_rows_keep_to_the_rows_and_all_go(self):
        # Six units on a terminal of 5 rows: three unit lines and "... and 3 more".
        units = []
        for serial in ("A1", "B2", "C3", "D4", "E5", "F6"):
            units += ["--unit", "serial=" + serial]
        command = [VIRTUAL_USB, *units, "--", FLASHER, "--each", self.image]
        view_line = re.compile(r"^(\S+ \S+  \[[#-]+\] \d+/100  .*|\.\.\. and \d+ more)$")
        most, more = [0], []

        def each_screen(lines, _):
            in_view = [line for line in lines if view_line.match(line)]
            most[0] = max(most[0], len(in_view))
            more.extend(line for line in in_view if line.startswith("..."))

        status, raw, screen = in_terminal(command, 80, 5, screen_rows=40, each_screen=each_screen)
        self.assertEqual(status, 0, raw)
        self.assertEqual(most[0], 4)
        self.assertIn("... and 3 more", more)
        # The view took away every line it drew: the result lines alone stay.
        self.assertEqual(len(screen), 6, screen)
        for line in screen:
            self.assertRegex(line, r"^\S+ [A-F][1-6]: done$")

    def test_a_detached_units_line_leaves_the_view(self):
        # virtual-usb's first SIGUSR1 detaches A1 once it is done, the second
        # attaches B2 once A1's unit line has gone from the screen.
        command = [VIRTUAL_USB, "--unit", "serial=A1,detach=USR1", "--unit", "serial=B2,attach=USR1", "--",
                   FLASHER, "--watch", "--count", "2", self.image]
        a1_line = re.compile(r"^\S+ A1  \[[#-]+\] \d+/100  ")
        signals = []

        def each_screen(lines, process):
            a1_shown = any(a1_line.match(line) for line in lines)
            a1_done = any(re.match(r"^\S+ A1: done$", line) for line in lines)
            if not signals and a1_done and a1_shown:
                os.kill(process.pid, signal.SIGUSR1)
                signals.append("detach")
            elif signals == ["detach"] and not a1_shown:
                os.kill(process.pid, signal.SIGUSR1)
                signals.append("attach")

        status, raw, screen = in_terminal(command, 80, 10, screen_rows=40, each_screen=each_screen)
        self.assertEqual(status, 0, raw)
        self.assertEqual(signals, ["detach", "attach"])
        self.assertEqual(screen[-1], "2 done, 0 failed, 0 interrupted")

    def test_a_resize_alone_is_redrawn(self):
        # A1 is done and stays attached; nothing changes until the terminal
        # narrows. Once A1's line is drawn anew to the new width, virtual-usb's
        # SIGUSR1 attaches B2, whose run ends the station.
        command = [VIRTUAL_USB, "--unit", "serial=A1", "--unit", "serial=B2,attach=USR1", "--",
                   FLASHER, "--watch", "--count", "2", self.image]
        signals = []

        def each_screen(lines, process):
            redrawn = any(re.match(r"^\S+ A1  \[#+\] 100/100  done$", line) and len(line) < 40 for line in lines)
            if redrawn and not signals:
                os.kill(process.pid, signal.SIGUSR1)
                signals.append("attach")

        status, raw, screen = in_terminal(command, 80, 10, resize_at=b"A1: done", resize_to=(40, 10),
                                          each_screen=each_screen)
        self.assertEqual(status, 0, raw)
        self.assertEqual(signals, ["attach"])
        self.assertEqual(screen[-1], "2 done, 0 failed, 0 interrupted")

    def test_the_first_units_line_shows_how_its_run_ended(self):
        # A1, listed first, fails part-way while B2 flashes on: its line says so.
        command = [VIRTUAL_USB, "--unit", "serial=A1,fault=47+:gone", "--unit", "serial=B2", "--",
                   FLASHER, "--each", self.image]
        status, raw, screen = in_terminal(command, 80, 10)
        self.assertEqual(status, 1, raw)
        self.assertRegex(screen[-2], r"^\S+ A1: failed: error during flashing$")
        states = [line.split(b"  ")[-1] for line in drawn_unit_lines(raw, PAGES) if line.split(b" ")[1] == b"A1"]
        self.assertIn(b"failed: error during flashing", states)

    def as_nobody(self):
        """virtual-usb's words to run the station as the user nobody, for whom a unit
        with open=denied is not ready, and the image: both where nobody may read them."""
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the station as the user nobody")
        os.chmod(self.folder.name, 0o755)
        os.chmod(self.image, 0o644)
        flasher = shutil.copy(FLASHER, self.folder.name)
        os.chmod(flasher, 0o755)
        return [VIRTUAL_USB, "--user", "nobody"], flasher

    def watch_a_waiting_a1(self, a1, b2=None):
        """--watch --count 1 on A1 (open=denied, and a1) and, when given, B2 (b2).
        Once A1's line says it waits, virtual-usb gets a SIGUSR1. Returns the status,
        the final screen and the most lines for A1 any screen showed at once."""
        virtual_usb, flasher = self.as_nobody()
        units = ["--unit", "serial=A1,location=1-4,open=denied" + a1] + (["--unit", "serial=B2," + b2] if b2 else [])
        command = [*virtual_usb, *units, "--", flasher, "--watch", "--count", "1", self.image]
        # A1 is named by its location alone until its serial can be read.
        a1_line = re.compile(r"^1-4( A1)?  \[")
        most, signals = [0], []

        def each_screen(lines, process):
            a1_lines = [line for line in lines if a1_line.match(line)]
            most[0] = max(most[0], len(a1_lines))
            if not signals and any(line.endswith("  waiting: no permission") for line in a1_lines):
                os.kill(process.pid, signal.SIGUSR1)
                signals.append("usr1")

        status, raw, screen = in_terminal(command, 80, 10, screen_rows=40, each_screen=each_screen)
        self.assertEqual(signals, ["usr1"], raw)
        return status, screen, most[0]

    def test_a_waiting_units_line_is_drawn_once(self):
        # A1 never becomes ready; B2, attached once A1 is said to wait, takes its
        # run's pause and pages, while the polls every second see A1 waiting still.
        status, screen, most = self.watch_a_waiting_a1("", "attach=USR1")
        self.assertEqual(status, 0, screen)
        self.assertEqual(most, 1)
        self.assertEqual(len(screen), 4, screen)
        self.assertEqual(screen[0], "waiting for units; Ctrl-C stops")
        self.assertEqual(screen[1], "1-4: waiting: no permission")
        self.assertRegex(screen[2], r"^\S+ B2: done$")
        self.assertEqual(screen[3], "1 done, 0 failed, 0 interrupted")

    def test_a_unit_that_waited_keeps_no_waiting_line_once_ready(self):
        # The SIGUSR1 makes A1 ready: its one line goes from waiting to its run.
        status, screen, most = self.watch_a_waiting_a1(",ready=USR1")
        self.assertEqual(status, 0, screen)
        self.assertEqual(most, 1)
        self.assertEqual(len(screen), 4, screen)
        self.assertEqual(screen[1], "1-4: waiting: no permission")
        self.assertEqual(screen[2], "1-4 A1: done")

    def plain_lines_of(self, err):
        """The relayed lines by unit, and the rest, in order."""
        units, rest = {}, []
        for line in err.decode().splitlines():
            relayed = re.match(r"^\[(\S+ \S+)\] (.*)$", line)
            if relayed:
                units.setdefault(relayed.group(1).split()[1], []).append(relayed.group(2))
            else:
                rest.append(line)
        return units, rest

    def check_plain(self, err):
        self.assertNotIn(b"\x1b", err)
        units, rest = self.plain_lines_of(err)
        whole = ["continuing with flashing", "erased"] + ["page: %-3d" % page for page in range(PAGES)]
        self.assertEqual(units["A1"], whole)
        self.assertEqual(units["C3"], whole[:2 + C3_PAGES] + ["error during flashing"])
        self.assertEqual(len(rest), 2, rest)
        self.assertRegex(rest[0], r"^\S+ A1: done$")
        self.assertRegex(rest[1], r"^\S+ C3: failed: error during flashing$")

    def test_on_a_pipe_the_plain_lines(self):
        status, out, err = on_pipe(self.each(self.image))
        self.assertEqual((status, out), (1, b""))
        self.check_plain(err)

    def test_a_dumb_terminal_gets_the_plain_lines(self):
        status, raw, _ = in_terminal(self.each(self.image), 80, 20, term="dumb")
        self.assertEqual(status, 1)
        self.check_plain(raw.replace(b"\r\n", b"\n"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
