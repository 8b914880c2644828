"""examples/track_video.py writes the tracking tool's rows; shardwatch.metrics
scores them."""

import glob
import os
import subprocess
import sys

import pytest

from c_library import ROOT

VIDEO = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
GT = ROOT / "data" / "PETS09-S2L1" / "gt" / "gt.txt"


def _tool():
    env = os.environ.get("SHARDWATCH_TRACK_TOOL")
    if env:
        return env
    found = sorted(glob.glob(str(ROOT / "build" / "*" / "tools" / "track" / "shardwatch-track")))
    return found[0] if found else None


@pytest.fixture(scope="module")
def rows(tmp_path_factory):
    if not os.path.exists(VIDEO):
        pytest.skip(f"no {VIDEO} (Debian's opencv-doc)")
    out = tmp_path_factory.mktemp("example") / "python.txt"
    subprocess.run([sys.executable, str(ROOT / "examples" / "track_video.py"), VIDEO, "--fps", "7",
                    "--max-frames", "120", "--mot", str(out)], check=True)
    return out


def test_example_writes_the_tools_rows(rows, tmp_path):
    tool = _tool()
    if tool is None:
        pytest.skip("no shardwatch-track (build with -DSHARDWATCH_TOOLS=ON or set "
                    "SHARDWATCH_TRACK_TOOL)")
    expected = tmp_path / "tool.txt"
    subprocess.run([tool, VIDEO, "--fps", "7", "--max-frames", "120",
                    "--mot", str(expected)], check=True, stdout=subprocess.DEVNULL)
    produced = rows.read_text().splitlines()
    assert len(produced) > 300  # people are tracked in these frames
    assert produced == expected.read_text().splitlines()


def test_metrics_score_the_rows(rows, tmp_path):
    from shardwatch import metrics

    gt = tmp_path / "gt.txt"
    gt.write_text("".join(l for l in open(GT) if int(l.split(",")[0]) <= 120))
    m = metrics.evaluate_files(str(gt), str(rows))
    assert m["frames"] == 120 and m["pred_boxes"] == len(rows.read_text().splitlines())
    assert 0.0 < m["idf1"] < 1.0
    assert metrics.evaluate_files(str(gt), str(gt))["mota"] == 1.0
    assert "MOTA" in metrics.format_table(m)
