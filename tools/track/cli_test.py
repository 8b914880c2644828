#!/usr/bin/python3
"""End-to-end tests of the built shardwatch-track on a generated clip: the
inputs it takes, standard output and its reader going away, SIGINT, failed
writes, a truncated input and the MOTS round trip.

    cli_test.py --track-bin TOOL --scene-bin SCENE --mots-py tools/eval/mots.py
"""

import argparse
import functools
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
TIMEOUT = 60


def run(*args, **kw):
    return subprocess.run([ARGS.track_bin, *args], capture_output=True, text=True,
                          timeout=TIMEOUT, **kw)


class ToolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="sw_cli_")
        cls.clip = os.path.join(cls.dir, "clip.avi")
        subprocess.run([ARGS.scene_bin, "crossing", "--out", cls.clip, "--gt",
                        os.path.join(cls.dir, "gt.txt"), "--width", "320", "--height", "240",
                        "--frames", "60"], check=True, capture_output=True, timeout=TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_version(self):
        r = run("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^shardwatch-track \d+\.\d+\.\d+\n$")

    def test_events_to_stdout_and_a_reader_that_leaves(self):
        # The whole run on standard output: JSON lines only, summary on stderr.
        r = run(self.clip, "--fps", "10", "--events", "-", "--no-progress")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertGreater(len(lines), 20)
        self.assertTrue(all(l.startswith('{"schema":2,') for l in lines))
        self.assertIn("events:", r.stderr)
        self.assertFalse(os.path.exists("-"))
        # `--events - | head -n 3`: the tool ends cleanly when head exits.
        p = subprocess.Popen([ARGS.track_bin, self.clip, "--fps", "10", "--events", "-",
                              "--no-progress"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        head = [p.stdout.readline() for _ in range(3)]
        p.stdout.close()
        err = p.stderr.read().decode()
        p.stderr.close()
        self.assertEqual(p.wait(timeout=TIMEOUT), 0, err)
        self.assertTrue(all(h.startswith(b'{"schema"') for h in head))
        self.assertIn("closed by its reader", err)
        self.assertIn("frames:", err)

    def test_deletes_name_reported_ids_and_the_summary_counts_the_files(self):
        events, mot = self.path("e.jsonl"), self.path("m.txt")
        r = run(self.clip, "--fps", "10", "--events", events, "--mot", mot,
                "--announce-frames", "5", "--no-progress")
        self.assertEqual(r.returncode, 0, r.stderr)
        import json
        with open(events) as f:
            rows = [json.loads(l) for l in f]
        objects = {e["id"] for e in rows if e["type"] == "object"}
        deletes = [e["id"] for e in rows if e["type"] == "end"]
        self.assertTrue(set(deletes) <= objects, (deletes, objects))
        counts = {t: sum(e["type"] == t for e in rows) for t in ("object", "merge", "split", "end")}
        self.assertIn("events:        object %(object)d, merge %(merge)d, split %(split)d, "
                      "end %(end)d" % counts, r.stdout)
        with open(mot) as f:
            mot_lines = f.read().splitlines()
        mot_ids = {l.split(",")[1] for l in mot_lines}
        self.assertIn("boxes:         %d with %d ids" % (len(mot_lines), len(mot_ids)), r.stdout)

    def test_mots_round_trip_is_exact(self):
        mots, dump = self.path("masks.txt"), self.path("masks.bin")
        r = run(self.clip, "--fps", "10", "--mots", mots, "--mask-dump", dump,
                "--no-progress")
        self.assertEqual(r.returncode, 0, r.stderr)
        n = int(re.search(r"masks:\s+(\d+) written", r.stdout).group(1))
        self.assertGreater(n, 40)
        c = subprocess.run([sys.executable, ARGS.mots_py, mots, "--check", dump],
                           capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(c.returncode, 0, c.stdout + c.stderr)
        self.assertIn(f"all {n} masks decode exactly", c.stdout)
        # Disjoint masks: no pixel in two masks of a frame, and still exact
        # against what was dumped.
        r = run(self.clip, "--fps", "10", "--mots", mots, "--mask-dump", dump,
                "--mots-disjoint", "1", "--no-progress")
        self.assertEqual(r.returncode, 0, r.stderr)
        c = subprocess.run([sys.executable, ARGS.mots_py, mots, "--check", dump],
                           capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(c.returncode, 0, c.stdout + c.stderr)
        self.assertIn("; 0 pixels claimed by more than one mask", c.stdout)
        # A changed mask is caught.
        with open(mots) as f:
            lines = f.read().splitlines()
        f, i, cls, h, w, rle = lines[0].split()
        lines[0] = " ".join([f, i, cls, h, w, "0" + rle[1:] if rle[0] != "0" else "1" + rle[1:]])
        with open(mots, "w") as f:
            f.write("\n".join(lines) + "\n")
        c = subprocess.run([sys.executable, ARGS.mots_py, mots, "--check", dump],
                           capture_output=True, text=True, timeout=TIMEOUT)
        self.assertNotEqual(c.returncode, 0)

    def test_camera_index_and_rtsp_url_reach_opencv(self):
        r = run("7", "--no-progress")
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot open camera 7", r.stderr)
        self.assertNotIn("no such file", r.stderr)
        t0 = time.monotonic()
        r = run("rtsp://127.0.0.1:1/stream", "--no-progress")
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot open the stream 'rtsp://127.0.0.1:1/stream'", r.stderr)
        self.assertNotIn("no such file", r.stderr)
        self.assertLess(time.monotonic() - t0, 30)

    def test_rtsp_url_is_handed_to_opencvs_rtsp_client(self):
        # A fake server on 127.0.0.1 that records the first request and hangs
        # up: the tool must have spoken RTSP to it, then report OpenCV's failure.
        import socket
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(TIMEOUT)
        port = listener.getsockname()[1]
        seen = []

        def serve():
            try:
                conn, _ = listener.accept()
                conn.settimeout(10)
                seen.append(conn.recv(4096).decode("latin-1"))
                conn.close()
            except OSError:
                pass

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        url = f"rtsp://127.0.0.1:{port}/cam"
        try:
            r = run(url, "--no-progress")
        finally:
            listener.close()
            thread.join(5)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"cannot open the stream '{url}'", r.stderr)
        self.assertTrue(seen and seen[0].startswith(f"OPTIONS {url} RTSP/1.0"), seen)

    def test_http_url_is_read_as_a_stream(self):
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=self.dir)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            url = f"http://127.0.0.1:{server.server_address[1]}/clip.avi"
            r = run(url, "--fps", "10", "--no-progress")
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("(stream, 320 x 240)", r.stdout)
        self.assertIn("frames:        60", r.stdout)

    def test_image_sequence_needs_fps(self):
        r = run(self.path("%04d.png"), "--no-progress")
        self.assertEqual(r.returncode, 2)
        self.assertIn("give its rate with --fps", r.stderr)

    def test_sigint_ends_a_run_cleanly(self):
        # A file long enough to be interrupted: the signal goes after the
        # first event line has arrived, long before the end.
        clip = self.path("long.avi")
        subprocess.run([ARGS.scene_bin, "crossing", "--out", clip, "--gt", self.path("long.txt"),
                        "--width", "320", "--height", "240", "--frames", "400"], check=True,
                       capture_output=True, timeout=TIMEOUT)
        p = subprocess.Popen([ARGS.track_bin, clip, "--fps", "10", "--no-progress",
                              "--events", "-", "--video", self.path("sigint.avi")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = p.stdout.readline()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=TIMEOUT)
        self.assertEqual(p.returncode, 130, err)
        self.assertIn("interrupted after frame", err)
        frames = int(re.search(r"frames:\s+(\d+)", err).group(1))
        self.assertLess(frames, 400)
        self.assertIn(f"video:         {frames} frames written", err)
        for line in [first, *out.splitlines(keepends=True)]:
            self.assertTrue(line.startswith('{"schema"') and line.endswith("}\n"), line)

    def test_live_source_until_sigint(self):
        pipeline = ("videotestsrc pattern=ball is-live=true ! video/x-raw,width=160,height=120,"
                    "framerate=20/1 ! videoconvert ! appsink")
        p = subprocess.Popen([ARGS.track_bin, pipeline, "--no-progress", "--mot", "-"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(2.0)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=TIMEOUT)
        if "cannot open the GStreamer pipeline" in err:
            self.skipTest("OpenCV without GStreamer")
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("interrupted after frame", err)
        self.assertIn("(GStreamer pipeline, 160 x 120)", err)
        self.assertTrue(all(re.fullmatch(r"\d+,\d+(,-?\d+){8}", l) for l in out.splitlines()))

    def test_failed_writes_end_the_run_at_once(self):
        r = run(self.clip, "--fps", "10", "--events", "/dev/full", "--no-progress")
        self.assertEqual(r.returncode, 1)
        m = re.search(r"writing '/dev/full' failed: No space left on device \(at frame (\d+)\)",
                      r.stderr)
        self.assertTrue(m, r.stderr)
        # At the first frame that has a line, not at the end of the input.
        first = run(self.clip, "--fps", "10", "--events", "-", "--no-progress")
        self.assertEqual(int(m.group(1)), int(re.search(r'"frame":(\d+)', first.stdout).group(1)))
        self.assertNotIn("frames:", r.stdout)
        full = self.path("full.avi")
        os.symlink("/dev/full", full)
        r = run(self.clip, "--fps", "10", "--video", full, "--no-progress")
        self.assertEqual(r.returncode, 1)
        self.assertIn("the video '%s'" % full, r.stderr)
        with open("/dev/full", "w") as full_out:  # the summary is output too
            r = subprocess.run([ARGS.track_bin, self.clip, "--fps", "10", "--no-progress"],
                               stdout=full_out, stderr=subprocess.PIPE, text=True,
                               timeout=TIMEOUT)
        self.assertEqual(r.returncode, 1)
        self.assertIn("writing the summary failed: No space left on device", r.stderr)
        r = run(self.clip, "--fps", "10", "--trajectories", self.path("no/dir/t.png"),
                "--no-progress")
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot write the trajectory picture", r.stderr)

    def test_video_on_a_full_disk_fails_with_status_1(self):
        # A 200 KiB file system (root only; skipped where mounting is not
        # allowed). Large frames reach the disk during the run: the run ends at
        # the frame that finds it full. Small ones stay in FFmpeg's buffers
        # until the file is closed: the check of the closed file finds them
        # missing.
        small = self.path("small")
        os.mkdir(small)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=200k", "tmpfs", small],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a small tmpfs here")
        vtest = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
        clip = self.path("long.avi")
        subprocess.run([ARGS.scene_bin, "crossing", "--out", clip, "--gt", self.path("long.txt"),
                        "--width", "320", "--height", "240", "--frames", "400"], check=True,
                       capture_output=True, timeout=TIMEOUT)
        cases = [(clip, 400, r"holds (\d+) of the 400 frames written")]
        if os.path.exists(vtest):
            cases.append((vtest, 300, r"failed: no space left on its file system \(at frame (\d+)\)"))
        try:
            for source, frames, message in cases:
                with self.subTest(source=source):
                    video = os.path.join(small, "a.avi")
                    r = run(source, "--fps", "10", "--max-frames", str(frames), "--video", video,
                            "--no-progress")
                    os.remove(video)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    m = re.search(r"the video '%s' " % re.escape(video) + message, r.stderr)
                    self.assertTrue(m, r.stderr)
                    self.assertLess(int(m.group(1)), frames)
        finally:
            subprocess.run(["umount", small], capture_output=True)

    def test_truncated_input_warns_with_its_own_status(self):
        cut = self.path("cut.avi")
        with open(self.clip, "rb") as f:
            data = f.read()
        with open(cut, "wb") as f:
            f.write(data[: len(data) // 3])
        r = run(cut, "--fps", "10", "--mot", self.path("cut.txt"), "--no-progress")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertRegex(r.stderr, r"WARNING: the input ended after frame \d+ of the 60")
        self.assertTrue(os.path.getsize(self.path("cut.txt")) > 0)
        r = run(self.clip, "--fps", "10", "--no-progress")
        self.assertEqual(r.returncode, 0, r.stderr)  # the whole file: no warning
        self.assertNotIn("WARNING", r.stderr)

    def test_stationary_max_is_clamped(self):
        r = run(self.clip, "--fps", "10", "--max-frames", "3", "--stationary-max", "100000",
                "--no-progress")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("using 32767 s", r.stderr)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--track-bin", required=True)
    ap.add_argument("--scene-bin", required=True)
    ap.add_argument("--mots-py", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
